// SPDX-License-Identifier: MIT
// What the start-up's upkeep steps add to the start, side by side in one run:
// the update check switched off, not yet due, against a loopback manifest
// server, and against a server that never answers (the request limit); and
// the sweep for stale temporaries over a save folder of many files.
#include "core/base/tool_config.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/stale_temporaries.hpp"
#include "core/settings/settings_store.hpp"
#include "core/update/update_check.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace ludra;

// Sorts its own copy, so the caller's order stays as it was. The indexes round down: 50 samples
// give index 25 for the median and 45 for p90, while 3 samples give 1 and 2, so p90 is then the
// maximum. Needs at least one sample.
static void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-56s median %8.2f ms   p90 %8.2f ms   min %8.2f ms  (n=%zu)\n", what, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.front(), ms.size());
}

// `before` runs ahead of each run but outside the clock, so every sample starts from the same
// prepared state and its cost stays out of the figures.
static std::vector<double> time_runs(int n, const std::function<void()>& before, const std::function<void()>& run) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        before();
        const auto start = SteadyClock::now();
        run();
        out.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    }
    return out;
}

int main() {
    // The process id in the name keeps two benchmarks running at once out of each other's folders.
    const auto tmp = fs::temp_directory_path() / ("ludra_bench_upkeep_" + std::to_string(getpid()));
    fs::create_directories(tmp / "data");
    setenv("LOCALAPPDATA", (tmp / "local").c_str(), 1);
    setenv("Claude_Ludra_DATA_DIR", (tmp / "data").c_str(), 1);
    setenv("LUDRA_TEST_MODE", "1", 1);
    register_tool(claude_tool_config());
    set_app_dir_override(tmp / "app");
    fs::create_directories(tmp / "app");
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // check runs. Its version is lower than the 2.0.0 in the manifest below.
    std::ofstream(tmp / "app" / "VERSION.txt") << "1.0.0\n";

    httplib::Server manifest;
    manifest.Get("/version.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"latest_version":{"Claude_Ludra":"2.0.0"},"summary_en":"x","github_url":"https://example.invalid/"})",
                        "application/json");
    });
    // Binding on this thread makes the port known before the serving thread starts its accept
    // loop.
    const int port = manifest.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { manifest.listen_after_bind(); });
    // This socket listens but nothing accepts from it. The kernel still completes the connection
    // into the backlog, so a client connects, sends its request and then waits for a reply until
    // its own limit ends the wait.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(silent, 16);
    // The port was left at 0, so the system picks one; getsockname writes it back into `addr` in
    // network byte order, hence the ntohs below.
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

    UpdateCheckDeps deps;
    deps.show_notice = [](const nlohmann::json&, const std::string&) { return false; };
    // The returned lambda holds its own copy of the values, because the parameter is gone by the
    // time time_runs calls it.
    auto settings_with = [](nlohmann::ordered_json values) { return [values] { save_settings(values); }; };
    auto check = [&] { run_startup_update_check(deps); };

    std::printf("Start-up upkeep (the update check blocks the start; goal: the request limit of 4 s at most)\n");
    report("update check off (the default)", time_runs(50, settings_with({{"UPDATE_CHECK_ENABLED", false}}), check));
    // The timestamp is computed once, before the 50 runs, and each run writes the same one again.
    report("update check on, checked 1 h ago (not due)",
           time_runs(50, settings_with({{"UPDATE_CHECK_ENABLED", true},
                                        {"UPDATE_CHECK_LAST_CHECKED_AT", format_iso8601_utc(std::chrono::system_clock::now() - std::chrono::hours(1))}}),
                     check));
    setenv("LUDRA_UPDATE_MANIFEST_URL", ("http://127.0.0.1:" + std::to_string(port) + "/version.json").c_str(), 1);
    report("update check against a loopback manifest server",
           time_runs(20, settings_with({{"UPDATE_CHECK_ENABLED", true}}), check));
    setenv("LUDRA_UPDATE_MANIFEST_URL", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/version.json").c_str(), 1);
    // Only three runs, as each may last the whole request limit: about 12 s in all at 4 s each.
    report("update check against a server that never answers",
           time_runs(3, settings_with({{"UPDATE_CHECK_ENABLED", true}}), check));

    // A save folder of 20,000 files in four format folders and sub-folders, 40 of them old leftovers.
    const fs::path save = tmp / "saves";
    save_settings(nlohmann::ordered_json::object());
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
    // Fills 4 formats x 4 folders x 1250 files = 20,000; the empty sub-folder name stands for the
    // format folder itself. Existing chats are skipped, so a repeated call mainly puts back the
    // leftovers.
    auto seed = [&] {
        int n = 0;
        for (const char* fmt : {"md", "html", "txt", "pdf"}) {
            for (const char* sub : {"", "Project A", "Project B", "Secret Mode"}) {
                const fs::path dir = save / fmt / sub;
                fs::create_directories(dir);
                for (int i = 0; i < 1250; ++i) {
                    const fs::path p = dir / ("Chat " + std::to_string(i) + "." + fmt);
                    if (!fs::exists(p)) std::ofstream(p) << "x";
                }
                // `n` counts across all folders: ten leftovers in each of the four md folders
                // reach 40, so the other formats get none.
                for (int i = 0; i < 10 && n < 40; ++i, ++n) {
                    const fs::path p = dir / (".Left " + std::to_string(i) + "." + fmt + ".0123456789ab.part");
                    std::ofstream(p) << "x";
                    // Must follow the write, which would otherwise set the file's time back to
                    // now.
                    fs::last_write_time(p, old);
                }
            }
        }
    };
    seed();
    report("stale temporaries sweep, 20,000 files, 40 leftovers",
           time_runs(10, seed, [&] { remove_stale_output_temporaries(save); }));
    // Depends on running after the report above: without seeding, it sweeps the tree as the last
    // sweep left it.
    report("stale temporaries sweep, 20,000 files, nothing to remove",
           time_runs(10, [] {}, [&] { remove_stale_output_temporaries(save); }));

    // Stopping the server lets listen_after_bind return; without it the join would wait forever.
    manifest.stop();
    serving.join();
    ::close(silent);
    fs::remove_all(tmp);
    return 0;
}
