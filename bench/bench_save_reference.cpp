// SPDX-License-Identifier: MIT
// From the widget click (the POST) to the files in place, with the real
// program over loopback, for the reference 1,000-message conversation
// (gen_conv.py: 300 code blocks, 50 tables): HTML alone, PDF alone and all
// four formats. In the same run: pandoc converting the same conversation to
// a standalone page, and Chromium printing the page our program saved.
// Goals: HTML < 150 ms, PDF < 2 s, all four < 2.5 s.
//
// The conversation: records JSON and Markdown as arguments, else
// gen_conv.py (LUDRA_GEN_CONV, default /work/shared/bench/gen_conv.py).
#include "bench/bench_timing.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using ludra::bench::Clock;
using ludra::bench::ms_since;
using namespace std::chrono_literals;

namespace {

std::vector<fs::path> visible_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    return out;
}

std::string shell_quote(const std::string& s) { return "'" + ludra::replace_all(s, "'", "'\\''") + "'"; }

// Wall milliseconds of a shell command, or a negative figure when it failed.
double timed_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double ms = ms_since(t0);
    return status == 0 ? ms : -1;
}

struct CaseResult {
    std::vector<double> ms;
    fs::path html_file;  // the saved page, when HTML was among the formats
    double median() const {
        if (ms.empty()) return -1;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

CaseResult run_case(const json& messages, const json& formats, int rounds, const fs::path& keep) {
    ludra::test::TempDir dir;
    const std::string url = "https://claude.ai/chat/11111111-2222-4333-8444-555555555555";
    json settings = {{"OUTPUT_FORMAT", formats}, {"TITLE_PARTS", "title"}};
    ludra::test::write_text(dir.path() / "data" / "settings.json", settings.dump());
    std::map<std::string, std::optional<std::string>> env = {
        {"LOCALAPPDATA", (dir.path() / "local").string()},
        {"Claude_Ludra_DATA_DIR", (dir.path() / "data").string()},
        {"SAVE_DIRECTORY", (dir.path() / "saves").string()},
        {"HOME", (dir.path() / "home").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LUDRA_LOCAL_RECEIVER_PORT", std::to_string(44000 + (::getpid() % 1500))},
        {"LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION", "1"},
        {"LUDRA_SKIP_EXTENSION_SETUP_PROMPT", "1"},
        {"IMAGE_EMBED_MODE", "mark"},
    };
    ludra::test::ChildProcess program(ludra::test::program_path(), {}, env, dir.path() / "program.out");
    ludra::test::TestExtension ext(dir.path() / "local" / "Claude_Ludra", 20s);
    ext.run_page(url, "ready", nullptr, 500ms);
    std::this_thread::sleep_for(3s);  // the start-up warm-up ends before a user's first click
    const json snapshot = {{"url", url}, {"title", "Reference: 1,000 messages"}, {"messages", messages}};
    CaseResult result;
    for (int i = 0; i < rounds; ++i) {
        const std::size_t before = visible_files(dir.path() / "saves").size();
        const auto t0 = Clock::now();
        ext.widget_save_open(snapshot);
        while (visible_files(dir.path() / "saves").size() < before + formats.size()) {
            if (Clock::now() - t0 > 60s) break;
            std::this_thread::sleep_for(1ms);
        }
        result.ms.push_back(ms_since(t0));
        std::this_thread::sleep_for(500ms);  // the save has ended before the next click
    }
    for (const auto& f : visible_files(dir.path() / "saves")) {
        if (f.extension() == ".html" && result.html_file.empty()) {
            result.html_file = keep / "saved.html";
            fs::copy_file(f, result.html_file, fs::copy_options::overwrite_existing);
        }
    }
    ext.stop_page();
    ext.tab_closed();
    program.wait(10s);
    // LUDRA_BENCH_KEEP=<folder>: the case's folders (the program's log with its stage timings) are kept there.
    if (auto keep_dir = ludra::get_env("LUDRA_BENCH_KEEP")) {
        std::error_code ec;
        const fs::path to = fs::path(*keep_dir) / formats.dump();
        fs::create_directories(to, ec);
        fs::copy(dir.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    return result;
}

void print_row(const char* label, const CaseResult& r, double goal_ms) {
    std::vector<double> v = r.ms;
    std::sort(v.begin(), v.end());
    std::printf("%-16s median %8.1f ms  min %8.1f ms  max %8.1f ms  (n=%zu)  goal < %.0f ms\n", label, r.median(),
                v.front(), v.back(), v.size(), goal_ms);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("LUDRA_BUILD_DIR", LUDRA_BUILD_DIR_DEFAULT, 0);
    ludra::test::TempDir work;
    fs::path records, markdown;
    if (argc >= 3) {
        records = argv[1];
        markdown = argv[2];
    } else {
        const std::string gen = ludra::get_env("LUDRA_GEN_CONV").value_or("/work/shared/bench/gen_conv.py");
        records = work.path() / "records.json";
        markdown = work.path() / "conv.md";
        const std::string cmd = "python3 " + shell_quote(gen) + " " + shell_quote(markdown.string()) + " --records " +
                                shell_quote(records.string()) + " > /dev/null";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(records)) {
            std::fprintf(stderr, "the reference conversation could not be made (set LUDRA_GEN_CONV)\n");
            return 1;
        }
    }
    const json messages = json::parse(ludra::test::read_text(records));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("Click to files in place, %zu messages, through the receiver (machine: %ld cores, load %.2f)\n",
                messages.size(), sysconf(_SC_NPROCESSORS_ONLN), load[0]);

    // LUDRA_BENCH_CASES=html (or pdf, all, a comma list) runs only those cases, without the others'
    // programs: for profiling one road.
    const std::string only = ludra::get_env("LUDRA_BENCH_CASES").value_or("");
    auto wanted = [&](const std::string& name) {
        return only.empty() || ("," + only + ",").find("," + name + ",") != std::string::npos;
    };
    CaseResult html, pdf;
    if (wanted("html")) {
        html = run_case(messages, json::array({"html"}), 7, work.path());
        print_row("html", html, 150);
    }
    if (wanted("pdf")) {
        pdf = run_case(messages, json::array({"pdf"}), 3, work.path());
        print_row("pdf", pdf, 2000);
    }
    if (wanted("all")) {
        const CaseResult all = run_case(messages, json::array({"md", "html", "txt", "pdf"}), 3, work.path());
        print_row("md+html+txt+pdf", all, 2500);
    }
    if (!only.empty()) return 0;

    // The others, on the same machine in the same run.
    const double pandoc = timed_command("pandoc -f gfm -t html5 -s --highlight-style=pygments --metadata title=Bench -o " +
                                        shell_quote((work.path() / "pandoc.html").string()) + " " +
                                        shell_quote(markdown.string()) + " > /dev/null 2>&1");
    if (pandoc > 0)
        std::printf("pandoc (html)    %8.1f ms   ours is %.1fx faster\n", pandoc, pandoc / html.median());
    else
        std::printf("pandoc could not convert the conversation; no ratio\n");
    if (!html.html_file.empty()) {
        const double chrome = timed_command(
            "chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
            shell_quote((work.path() / "chromium-profile").string()) + " --no-pdf-header-footer --print-to-pdf=" +
            shell_quote((work.path() / "chromium.pdf").string()) + " " +
            shell_quote("file://" + html.html_file.string()) + " > /dev/null 2>&1");
        if (chrome > 0 && fs::exists(work.path() / "chromium.pdf"))
            std::printf("chromium (pdf)   %8.1f ms   ours is %.1fx faster\n", chrome, chrome / pdf.median());
        else
            std::printf("chromium could not print the page; no ratio\n");
    }
    return 0;
}
