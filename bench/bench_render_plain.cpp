// SPDX-License-Identifier: MIT
// Text and Markdown rendering of a 1,000-message conversation: time per
// render (median and best of several runs) and the process's peak memory.
//
// Inputs: the generated fixture conversation (always), and a records file in
// the shape a snapshot carries (a JSON list of message records) when one is
// given as the first argument or in LUDRA_BENCH_CONV_RECORDS.
#include "core/i18n/i18n.hpp"
#include "core/render/renderers.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// On Linux ru_maxrss is in KiB and is a high-water mark: it doesn't fall when memory is freed, so
// a later reading includes the peaks of all earlier work in the process.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The second field of statm is the resident size in pages. Dividing the page size first gives KiB
// per page: with 4096-byte pages, 5000 resident pages become 5000 * 4 = 20000 KiB. If the file
// can't be read, the result is 0.
long current_rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Timing {
    double median_ms = 0, best_ms = 0;
    std::size_t bytes = 0;
};

// Runs the render once untimed, then `runs` times against the clock. `runs` must be at least 1,
// since the median and the best are read from the collected times without a check for an empty
// list.
Timing measure(const std::function<std::string()>& render, int runs) {
    std::vector<double> ms;
    std::size_t bytes = render().size();  // warm-up
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const std::string out = render();
        // The clock is read while `out` is still alive, so building the string is timed but
        // freeing it is not.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bytes = out.size();
    }
    std::sort(ms.begin(), ms.end());
    // With the 21 runs used below, the index is 10: ten times lie before it and ten after, so the
    // median is a measured value and not an average.
    return {ms[ms.size() / 2], ms.front(), bytes};
}

// args holds only a pointer to the caller's list, so the list must stay alive and unchanged until
// both measurements are done.
void report(const char* name, const ludra::MessageList& messages) {
    ludra::RenderArgs args;
    args.title = "Benchmark conversation";
    args.url = "https://claude.ai/chat/bench";
    args.ts = "2025-01-02 03:04:05";
    args.tags = "[bench]";
    args.messages = &messages;
    std::size_t input_bytes = 0;
    for (const auto& m : messages) {
        input_bytes += m.text.size();
        for (const auto& c : m.code_blocks) input_bytes += c.body.size();
    }
    // Read before the renders but after the conversation was built, so the input itself is part of
    // this figure.
    const long rss_before = current_rss_kib();
    const Timing text = measure([&] { return ludra::render_text(args); }, 21);
    const Timing md = measure([&] { return ludra::render_markdown(args); }, 21);
    std::printf("%s: %zu messages, %.1f KiB of text and code\n", name, messages.size(), input_bytes / 1024.0);
    std::printf("  render_text     median %7.2f ms  best %7.2f ms  output %8.1f KiB\n", text.median_ms, text.best_ms,
                text.bytes / 1024.0);
    std::printf("  render_markdown median %7.2f ms  best %7.2f ms  output %8.1f KiB\n", md.median_ms, md.best_ms,
                md.bytes / 1024.0);
    // The peak covers the process since its start, so the second report also carries whatever the
    // first one reached.
    std::printf("  resident before %ld KiB, process peak %ld KiB\n", rss_before, peak_rss_kib());
}

}  // namespace

int main(int argc, char** argv) {
    ludra::test::TempAppEnv env;  // settings in a temporary folder
    ludra::test::ScopedEnv ts("BODY_INCLUDE_TIMESTAMP", "1");
    ludra::test::ScopedEnv url("BODY_INCLUDE_URL", "1");
    ludra::test::ScopedEnv tags("BODY_INCLUDE_TAGS", "1");
    ludra::register_shared_translations();
    ludra::set_lang_override("en");

    std::printf("peak memory at start: %ld KiB\n", peak_rss_kib());
    {
        // The fixed seed asks for the same conversation in each run of the benchmark. The
        // enclosing block destroys it before the records file is read, so the two conversations
        // are not held at the same time.
        const auto conv = ludra::test::make_conversation({.messages = 1000, .seed = 2024});
        report("fixture conversation", conv);
    }

    // The argument wins over the environment variable. If neither gives a path, the string stays
    // empty and only the fixture is measured.
    std::string records_path;
    if (argc > 1) records_path = argv[1];
    else if (auto env_path = ludra::get_env("LUDRA_BENCH_CONV_RECORDS")) records_path = *env_path;
    if (!records_path.empty()) {
        std::ifstream f(records_path, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", records_path.c_str());
            return 1;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        // The raw text in ss lives on during the report, so the resident figure printed there
        // includes it beside the parsed messages.
        const auto conv = ludra::messages_from_json(nlohmann::json::parse(ss.str()));
        report("gen_conv.py records", conv);
    } else {
        std::printf("(no records file given: pass gen_conv.py --records output as argument or "
                    "LUDRA_BENCH_CONV_RECORDS)\n");
    }
    return 0;
}
