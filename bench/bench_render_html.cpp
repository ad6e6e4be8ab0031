// SPDX-License-Identifier: MIT
// HTML rendering of the reference 1,000-message conversation (300 code
// blocks), side by side in one run with pandoc converting the same Markdown
// to a standalone page with highlighting. Goal: under 300 ms and at least
// 5 times faster than pandoc.
//
// Inputs, in this order: records JSON and Markdown given as arguments (or in
// LUDRA_BENCH_CONV_RECORDS / LUDRA_BENCH_CONV_MD); else the output of the
// reference generator gen_conv.py (LUDRA_GEN_CONV, or shared/bench beside the
// source tree); else the built-in fixture conversation.
#include "bench/bench_timing.hpp"
#include "core/render/code_highlight.hpp"
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ludra::bench::Clock;
using ludra::bench::ms_since;
using ludra::bench::thread_cpu_ms;
using ludra::bench::median;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Input {
    ludra::MessageList messages;
    fs::path records;
    fs::path markdown;
    std::string source;
};

std::string shell_quote(const std::string& s) { return "'" + ludra::replace_all(s, "'", "'\\''") + "'"; }

std::optional<fs::path> find_generator() {
    if (auto env = ludra::get_env("LUDRA_GEN_CONV")) return fs::path(*env);
    const fs::path src = ludra::get_env("LUDRA_SOURCE_DIR").value_or(LUDRA_SOURCE_DIR_DEFAULT);
    for (const fs::path& p : {src / "../shared/bench/gen_conv.py", fs::path("/work/shared/bench/gen_conv.py")}) {
        if (fs::exists(p)) return p;
    }
    return std::nullopt;
}

// The fixture conversation as Markdown for pandoc: code markers as fences.
std::string fixture_markdown(const ludra::MessageList& messages) {
    std::string md;
    int n = 0;
    for (const auto& m : messages) {
        md += "## " + m.role + " (message " + std::to_string(++n) + ")\n\n";
        std::string text = m.text;
        for (std::size_t i = 0; i < m.code_blocks.size(); ++i) {
            const auto& c = m.code_blocks[i];
            text = ludra::replace_all(text, ludra::code_block_marker(i), "\n\n```" + c.lang + "\n" + c.body + "\n```\n\n");
        }
        md += text + "\n\n";
    }
    return md;
}

Input load_input(int argc, char** argv, const fs::path& tmp) {
    Input in;
    fs::path records, markdown;
    if (argc >= 3) {
        records = argv[1];
        markdown = argv[2];
    } else if (auto r = ludra::get_env("LUDRA_BENCH_CONV_RECORDS"), m = ludra::get_env("LUDRA_BENCH_CONV_MD"); r && m) {
        records = *r;
        markdown = *m;
    } else if (auto gen = find_generator()) {
        records = tmp / "records.json";
        markdown = tmp / "conv.md";
        const std::string cmd = "python3 " + shell_quote(gen->string()) + " " + shell_quote(markdown.string()) +
                                " --records " + shell_quote(records.string()) + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) records.clear();
    }
    if (!records.empty() && fs::exists(records) && fs::exists(markdown)) {
        in.messages = ludra::messages_from_json(nlohmann::json::parse(ludra::test::read_text(records)));
        in.records = records;
        in.markdown = markdown;
        in.source = records.filename().string() + " (reference generator)";
        return in;
    }
    ludra::test::ConversationOptions o;
    o.messages = 1000;
    in.messages = ludra::test::make_conversation(o);
    in.markdown = tmp / "fixture.md";
    in.records = tmp / "fixture.json";
    ludra::test::write_text(in.markdown, fixture_markdown(in.messages));
    ludra::test::write_text(in.records, ludra::test::conversation_json(in.messages));
    in.source = "built-in fixture";
    return in;
}

// Child mode: warm the highlighters on one thread as the program's start-up
// does, then time the first render on another and print it.
int first_after_warm_up(const char* records) {
    ludra::test::TempAppEnv app;
    ludra::register_shared_translations();
    const auto messages = ludra::messages_from_json(nlohmann::json::parse(ludra::test::read_text(records)));
    ludra::RenderArgs args;
    args.title = "Benchmark conversation";
    args.messages = &messages;
    std::thread([] { ludra::warm_up_code_highlighting(); }).join();
    double ms = 0;
    std::thread([&] {
        const auto t0 = Clock::now();
        ludra::render_html(args);
        ms = ms_since(t0);
    }).join();
    std::printf("%.1f\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--first-after-warm-up") return first_after_warm_up(argv[2]);
    ludra::test::TempAppEnv app;  // settings in a private folder
    ludra::register_shared_translations();
    const fs::path tmp = app.root() / "bench";
    fs::create_directories(tmp);
    const Input in = load_input(argc, argv, tmp);

    std::size_t code_blocks = 0, input_bytes = 0;
    for (const auto& m : in.messages) {
        code_blocks += m.code_blocks.size();
        input_bytes += m.text.size();
        for (const auto& c : m.code_blocks) input_bytes += c.body.size();
    }
    ludra::RenderArgs args;
    args.title = "Benchmark conversation";
    args.url = "https://claude.ai/chat/bench";
    args.ts = "2025-01-02 03:04:05";
    args.messages = &in.messages;

    // Cold: a fresh thread pays for its highlighter repository and the first
    // load of each language definition, as the save worker does.
    double cold_ms = 0, cold_cpu = 0;
    std::size_t page_bytes = 0;
    std::thread([&] {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        page_bytes = ludra::render_html(args).size();
        cold_ms = ms_since(t0);
        cold_cpu = thread_cpu_ms() - c0;
    }).join();
    // First render after the start-up warm-up, as the first save sees it:
    // measured in a fresh process of this program.
    double prepared_ms = -1;
    {
        const std::string cmd = shell_quote(fs::read_symlink("/proc/self/exe").string()) + " --first-after-warm-up " +
                                shell_quote(in.records.string()) + " " + shell_quote(in.markdown.string());
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &prepared_ms) != 1) prepared_ms = -1;
            pclose(p);
        }
    }
    std::vector<double> warm, warm_cpu;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        const std::string page = ludra::render_html(args);
        warm.push_back(ms_since(t0));
        warm_cpu.push_back(thread_cpu_ms() - c0);
    }
    const double warm_ms = median(warm);

    // pandoc on the same conversation as Markdown.
    std::vector<double> pandoc;
    bool pandoc_ok = true;
    const std::string cmd = "pandoc -f gfm -t html5 -s --highlight-style=pygments --metadata title=Benchmark -o " +
                            shell_quote((tmp / "pandoc.html").string()) + " " + shell_quote(in.markdown.string()) +
                            " 2>/dev/null";
    for (int i = 0; i < 3 && pandoc_ok; ++i) {
        const auto t0 = Clock::now();
        pandoc_ok = std::system(cmd.c_str()) == 0;
        pandoc.push_back(ms_since(t0));
    }

    std::printf("input: %s: %zu messages, %zu code blocks, %.1f KiB of text and code\n", in.source.c_str(),
                in.messages.size(), code_blocks, input_bytes / 1024.0);
    std::printf("render_html  first render     %8.1f ms wall %8.1f ms cpu  (new highlighter, first language loads)\n",
                cold_ms, cold_cpu);
    std::printf("render_html  first after warm-up %5.1f ms wall  (fresh process, highlighters warmed at start-up)\n",
                prepared_ms);
    std::printf("render_html  warm median of 7 %8.1f ms wall %8.1f ms cpu  (best %.1f ms wall)  page %.1f KiB\n", warm_ms,
                median(warm_cpu), *std::min_element(warm.begin(), warm.end()), page_bytes / 1024.0);
    if (pandoc_ok) {
        const double p = median(pandoc);
        std::printf("pandoc       median of 3       %8.1f ms  (gfm -> standalone html5, pygments highlighting)\n", p);
        std::printf("ratio pandoc / render_html: %.1fx warm, %.1fx cold (goal >= 5x)\n", p / warm_ms, p / cold_ms);
    } else {
        std::printf("pandoc       not available (install it with scripts/install-deps.sh)\n");
    }
    std::printf("goal < 300 ms: %s (warm %.1f ms wall, first render %.1f ms wall)\n", warm_ms < 300 ? "met" : "NOT met",
                warm_ms, cold_ms);
    std::printf("peak memory: %.1f MiB\n", peak_rss_kib() / 1024.0);
    return 0;
}
