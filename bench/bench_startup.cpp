// SPDX-License-Identifier: MIT
// Cold start: time from process start until the settings are loaded and
// mirrored into the environment, before any window or receiver exists.
// The parent starts itself as a child many times; each child runs the early
// start-up steps and exits. Also times the real program's maintenance run.
#include "claude_app/early_bootstrap.hpp"
#include "claude_app/entry.hpp"
#include "core/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double run_once(const std::vector<std::string>& argv) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

static void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-52s median %6.1f ms   p90 %6.1f ms   min %6.1f ms  (n=%zu)\n", what, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.front(), ms.size());
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") {
        ludra::claude::prepare_process();
        auto settings = ludra::load_settings();
        ludra::claude::mirror_settings_into_environment(settings);
        return 0;
    }
    auto tmp = fs::temp_directory_path() / ("ludra_bench_startup_" + std::to_string(getpid()));
    fs::create_directories(tmp / "data");
    setenv("LOCALAPPDATA", (tmp / "local").c_str(), 1);
    setenv("Claude_Ludra_DATA_DIR", (tmp / "data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    {
        // A realistic settings file: every key, a few tags and geometries.
        nlohmann::ordered_json s = ludra::load_settings();
        s["TAG_LIST"] = {"work", "idea", "code", "memo"};
        s["WINDOW_GEOMETRIES"] = {{"chrome_main", "1200x900+10+10"}, {"title_confirm", "600x400+100+100"}};
        ludra::save_settings(s);
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> child, program;
    for (int i = 0; i < 40; ++i) child.push_back(run_once({self, "--child"}));
    fs::path prog = fs::path(self).parent_path().parent_path() / "bin" / "claude-ludra";
    if (fs::exists(prog))
        for (int i = 0; i < 20; ++i) program.push_back(run_once({prog.string(), "--reset-dialog-geometry"}));
    std::printf("Cold start to settings loaded and mirrored (goal < 50 ms)\n");
    report("process start -> settings mirrored", child);
    if (!program.empty()) report("claude-ludra --reset-dialog-geometry (whole run)", program);
    fs::remove_all(tmp);
    return 0;
}
