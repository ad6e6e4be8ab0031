// SPDX-License-Identifier: MIT
// Watching the Chrome browser that uses the program's profile folder without
// controlling it: its processes, whether it is still alive, its main window and
// that window's placement, and the quiet period right after start-up.
// Everything is best effort: a failed query counts as "alive" and "no window".
#pragma once

#include "core/platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ludra {

// Pids of processes whose command line names `profile_dir` as
// --user-data-dir. Throws when the process list cannot be read.
std::vector<long> find_chrome_pids_for_profile(const std::filesystem::path& profile_dir);
bool chrome_running_for_profile(const std::filesystem::path& profile_dir);

// CHROME_USER_DATA_DIR (trimmed) when not blank, else <state folder>/chrome_user_data.
std::filesystem::path resolve_user_data_dir();

struct ChromeWindowPlacement {
    int x = 0, y = 0, w = 0, h = 0;
    std::string state;  // "normal" or "maximized"
};

// What the tracker asks the system; tests replace any of these.
struct ChromeTrackerDeps {
    std::function<std::vector<platform::ProcessInfo>()> list_processes = platform::list_processes;
    std::function<bool(long)> process_alive = platform::process_alive;
    std::function<std::vector<platform::DesktopWindow>()> list_windows = platform::list_desktop_windows;
    std::function<std::optional<std::uint64_t>()> active_window = platform::active_desktop_window;
    std::function<std::optional<platform::ScreenRect>(std::uint64_t)> work_area = platform::work_area_for_window;
    std::function<double()> now;  // monotonic seconds; empty: the steady clock
};

// Process and window queries with the 1.0 s answer caches and the process-id
// set that the liveness check holds for the whole run.
class ChromeTracker {
public:
    explicit ChromeTracker(ChromeTrackerDeps deps = {});

    std::set<long> find_chrome_pids_by_user_data_dir(const std::filesystem::path& profile_dir);
    // True when one of `ids` runs; false for an empty set.
    bool any_pid_alive(const std::set<long>& ids);
    // The liveness rule of the dialogs: the first non-empty id set found is held
    // for the run; no processes found at all means alive.
    // Once every held process has ended, processes with one of the folders
    // found again are held instead (the browser was restarted): gone only
    // when none runs.
    bool browser_alive(const std::filesystem::path& profile_dir);
    bool browser_alive(const std::vector<std::filesystem::path>& profile_dirs);

    std::optional<std::uint64_t> find_chrome_top_level_window_for_pids(const std::set<long>& ids);
    std::vector<std::uint64_t> find_chrome_top_level_windows_for_pids(const std::set<long>& ids);
    std::optional<ChromeWindowPlacement> get_chrome_window_placement(const std::filesystem::path& profile_dir);

private:
    double now() const;
    std::vector<platform::DesktopWindow> chrome_windows(const std::set<long>& ids);

    ChromeTrackerDeps deps_;
    std::mutex mutex_;
    std::map<std::string, std::pair<double, std::set<long>>> pid_cache_;
    std::map<std::string, std::pair<double, bool>> alive_cache_;
    std::optional<std::set<long>> held_;
};

// The process-wide tracker and the operations the dialogs and the exit path use.
ChromeTracker& chrome_tracker();
std::set<long> find_chrome_pids_by_user_data_dir(const std::optional<std::filesystem::path>& profile_dir = {});
bool any_pid_alive(const std::set<long>& ids);
std::optional<ChromeWindowPlacement> get_chrome_window_placement(
    const std::optional<std::filesystem::path>& profile_dir = {});
// The browser profiles the program follows: its own (resolve_user_data_dir())
// first, then the user's everyday Chrome and Chromium data folders.
std::vector<std::filesystem::path> followed_browser_profiles();
bool browser_alive();

// STARTUP_SILENCE_SECONDS (default 5; a value that is not a number gives 5).
double startup_silence_seconds();
// True while fewer seconds than the quiet period have passed since start.
bool in_startup_silence();

}  // namespace ludra
