// SPDX-License-Identifier: MIT
// PDF of the 1,000-message reference conversation, side by side with what a
// user would otherwise do: headless Chromium printing our own HTML page of
// the same conversation to PDF. Goals: at least 5x faster than Chromium,
// under 3 s, peak memory under 300 MB.
//
// Each PDF is made by a fresh process (this program started again with
// --render), so that its time and peak memory are its own.
//
// Input: a records file (gen_conv.py --records) as the first argument or in
// LUDRA_BENCH_CONV_RECORDS; otherwise gen_conv.py is run (LUDRA_GEN_CONV, by
// default /work/shared/bench/gen_conv.py), and without Python the built-in
// generated conversation of the tests is used.
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct RunResult {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system time of the process and its descendants
    long peak_kib = 0;       // the largest process of the run
    int status = -1;
};

double cpu_of(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Runs argv, waits, and measures wall time and the peak memory of the
// child (and of its waited-for descendants, for Chromium's processes).
RunResult run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    RunResult r;
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    r.peak_kib = std::max(usage.ru_maxrss, after.ru_maxrss);
    r.cpu_seconds = cpu_of(after) - cpu_of(before);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int pdf_pages(const fs::path& pdf) {
    std::string cmd = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    int pages = -1;
    while (std::fgets(line, sizeof line, p))
        if (std::string(line).rfind("Pages:", 0) == 0) pages = std::atoi(line + 6);
    ::pclose(p);
    return pages;
}

ludra::RenderArgs bench_args(const ludra::MessageList& messages) {
    ludra::RenderArgs args;
    args.title = "Benchmark conversation";
    args.url = "https://claude.ai/chat/bench";
    args.ts = "2025-01-02 03:04:05";
    args.messages = &messages;
    return args;
}

ludra::MessageList load_records(const fs::path& records) {
    return ludra::messages_from_json(nlohmann::json::parse(read_all(records)));
}

// Child mode: render one PDF and print the seconds of the render itself.
int render_child(const fs::path& records, const fs::path& out) {
    ludra::test::TempAppEnv env;
    ludra::register_shared_translations();
    ludra::set_lang_override("en");
    const auto messages = load_records(records);
    const auto args = bench_args(messages);
    ludra::PdfRenderOptions options;
    options.layout_helper = !ludra::get_env("LUDRA_BENCH_NO_HELPER");
    if (auto writers = ludra::get_env("LUDRA_BENCH_PDF_WRITERS")) options.page_writers = std::strtoul(writers->c_str(), nullptr, 10);
    const auto t0 = Clock::now();
    ludra::render_pdf(args, out, options);
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--render") return render_child(argv[2], argv[3]);

    ludra::test::TempAppEnv env;
    ludra::register_shared_translations();
    ludra::set_lang_override("en");
    const fs::path dir = env.root() / "bench";
    fs::create_directories(dir);

    fs::path records;
    if (argc > 1) records = argv[1];
    else if (auto p = ludra::get_env("LUDRA_BENCH_CONV_RECORDS")) records = *p;
    std::string source = "records file";
    if (records.empty()) {
        const std::string gen = ludra::get_env("LUDRA_GEN_CONV").value_or("/work/shared/bench/gen_conv.py");
        records = dir / "records.json";
        const RunResult g = run({"python3", gen, (dir / "conv.md").string(), "--records", records.string()});
        source = "gen_conv.py";
        if (g.status != 0 || !fs::exists(records)) {
            const auto conv = ludra::test::make_conversation({.messages = 1000, .seed = 2024});
            std::ofstream(records) << ludra::test::conversation_json(conv);
            source = "built-in generated conversation (gen_conv.py not found)";
        }
    }
    const auto messages = load_records(records);
    std::printf("conversation: %zu messages from %s\n", messages.size(), source.c_str());

    // Ours: three fresh processes, the median counts.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<RunResult> ours;
    std::vector<double> render_only;
    for (int i = 0; i < 3; ++i) {
        const fs::path out = dir / "ours.pdf";
        const fs::path timing = dir / "timing.txt";
        const RunResult r = run({"sh", "-c", "'" + self + "' --render '" + records.string() + "' '" + out.string() +
                                                 "' > '" + timing.string() + "'"});
        if (r.status != 0) {
            std::fprintf(stderr, "our render failed\n");
            return 1;
        }
        ours.push_back(r);
        render_only.push_back(std::atof(read_all(timing).c_str()));
    }
    std::sort(ours.begin(), ours.end(), [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
    std::sort(render_only.begin(), render_only.end());
    const RunResult ours_median = ours[1];
    const int our_pages = pdf_pages(dir / "ours.pdf");
    const auto our_size = fs::file_size(dir / "ours.pdf");

    // Chromium printing our HTML page.
    const fs::path html = dir / "page.html";
    std::ofstream(html, std::ios::binary) << ludra::render_html(bench_args(messages));
    const fs::path chrome_pdf = dir / "chromium.pdf";
    const fs::path profile = dir / "chromium-profile";
    RunResult chrome = run({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + profile.string(), "--no-pdf-header-footer",
                            "--print-to-pdf=" + chrome_pdf.string(), "file://" + html.string()});
    const bool chrome_ok = chrome.status == 0 && fs::exists(chrome_pdf);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("machine: %ld cores, load average %.2f\n", sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    std::printf("ours     wall median %6.2f s (best %.2f, render call %.2f)  cpu %6.2f s  peak %6.1f MB  %d pages  %.1f MB\n",
                ours_median.seconds, ours.front().seconds, render_only[1], ours_median.cpu_seconds,
                ours_median.peak_kib / 1024.0, our_pages, our_size / 1048576.0);
    if (chrome_ok) {
        std::printf("chromium wall        %6.2f s                               cpu %6.2f s  largest process %6.1f MB  %d pages  %.1f MB\n",
                    chrome.seconds, chrome.cpu_seconds, chrome.peak_kib / 1024.0, pdf_pages(chrome_pdf),
                    fs::file_size(chrome_pdf) / 1048576.0);
        std::printf("ratio: ours is %.1fx faster than chromium by wall time, %.1fx by cpu time\n",
                    chrome.seconds / ours_median.seconds, chrome.cpu_seconds / std::max(0.001, ours_median.cpu_seconds));
    } else {
        std::printf("chromium could not print the page (status %d); no ratio\n", chrome.status);
    }
    std::printf("goals: >= 5x faster, < 3 s, < 300 MB peak\n");
    return 0;
}
