// SPDX-License-Identifier: MIT
#include "core/browser/chrome_process.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace ludra {
namespace fs = std::filesystem;

namespace {

// Finds out whether Chrome or Chromium runs on a given profile folder, under which process ids,
// and where its window stands. Processes are matched by the data folder on their command line; the
// ids found then drive the liveness checks and the window search. ChromeTracker keeps two
// short-lived caches and the set of followed ids under one mutex, which it releases while calling
// into the platform. The free functions at the end use one shared tracker and turn exceptions into
// fallback answers; for liveness that answer is "alive".
constexpr double kCacheSeconds = 1.0;
constexpr int kMaximizedSlack = 6;

// Set during static initialisation, so in_startup_silence measures from about the start of the
// process and not from its own first call.
const auto g_program_start = std::chrono::steady_clock::now();

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Folders are compared as strings, so two spellings of one folder must come out equal: "/data/p/"
// and "/data/p" both give "/data/p". A lone "/" is kept. The folder need not exist; if resolving
// fails, the path is used as given.
std::string normalised(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::weakly_canonical(p, ec);
    auto s = (ec ? p : abs).string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// The data folder a process of Chrome or Chromium uses: the one its command
// line names, else (for the browser's main process only) its default folder.
std::optional<std::string> data_dir_of(const platform::ProcessInfo& proc) {
    bool helper = false;
    for (std::size_t i = 0; i < proc.argv.size(); ++i) {
        const auto& a = proc.argv[i];
        std::string value;
        // Chrome's child processes carry --type=. They still match when they name a folder, but
        // must not be credited with the default one.
        if (starts_with(a, "--type=")) helper = true;
        // 16 is the length of "--user-data-dir=".
        if (starts_with(a, "--user-data-dir=")) value = a.substr(16);
        else if (a == "--user-data-dir" && i + 1 < proc.argv.size()) value = proc.argv[i + 1];
        else continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The first usable folder decides; an empty value is passed over and the search goes on.
        if (!value.empty()) return normalised(value);
    }
    // Without arguments there is no program path from which to look up a default folder.
    if (helper || proc.argv.empty()) return std::nullopt;
    if (auto def = platform::default_browser_data_dir(proc.argv[0])) return normalised(*def);
    return std::nullopt;
}

std::vector<long> pids_with_profile(const std::vector<platform::ProcessInfo>& procs, const fs::path& profile_dir) {
    const std::string want = normalised(profile_dir);
    const long self = platform::current_pid();
    std::vector<long> pids;
    for (const auto& proc : procs) {
        // This process is left out, even if its own arguments name the folder.
        if (proc.pid == self) continue;
        if (auto dir = data_dir_of(proc); dir && *dir == want) pids.push_back(proc.pid);
    }
    return pids;
}

// The set is sorted, so the same ids give the same cache key in whatever order they were found: 7
// and 3 give "alive:3,7".
std::string ids_key(const std::set<long>& ids) {
    std::string key = "alive:";
    bool first = true;
    for (long id : ids) {
        if (!first) key += ",";
        key += std::to_string(id);
        first = false;
    }
    return key;
}

// Negative sides count as 0, and both are widened before multiplying so that large sizes do not
// overflow an int.
long long area(const platform::ScreenRect& r) {
    return static_cast<long long>(std::max(0, r.w)) * static_cast<long long>(std::max(0, r.h));
}

}  // namespace

std::vector<long> find_chrome_pids_for_profile(const fs::path& profile_dir) {
    return pids_with_profile(platform::list_processes(), profile_dir);
}

// Takes a fresh process list on each call, without the tracker's cache, and checks each id again
// because a listed process may have ended.
bool chrome_running_for_profile(const fs::path& profile_dir) {
    for (long pid : find_chrome_pids_for_profile(profile_dir))
        if (platform::process_alive(pid)) return true;
    return false;
}

fs::path resolve_user_data_dir() {
    if (auto env = get_env("CHROME_USER_DATA_DIR"); env && !trim(*env).empty()) return fs::path(trim(*env));
    return state_dir() / "chrome_user_data";
}

ChromeTracker::ChromeTracker(ChromeTrackerDeps deps) : deps_(std::move(deps)) {}

double ChromeTracker::now() const { return deps_.now ? deps_.now() : steady_seconds(); }

// Answers from the cache while an entry is younger than kCacheSeconds. Two threads that miss
// together may both list the processes; the later one to finish overwrites the entry, which does
// no harm.
std::set<long> ChromeTracker::find_chrome_pids_by_user_data_dir(const fs::path& profile_dir) {
    const std::string key = normalised(profile_dir);
    // Taken before the listing, so an entry ages from the start of the scan: one from t = 10.0
    // serves callers until just before 11.0.
    const double t = now();
    {
        std::lock_guard lock(mutex_);
        auto it = pid_cache_.find(key);
        if (it != pid_cache_.end() && t - it->second.first < kCacheSeconds) return it->second.second;
    }
    std::set<long> ids;
    if (deps_.list_processes) {
        auto found = pids_with_profile(deps_.list_processes(), profile_dir);
        ids.insert(found.begin(), found.end());
    }
    std::lock_guard lock(mutex_);
    pid_cache_[key] = {t, ids};
    return ids;
}

bool ChromeTracker::any_pid_alive(const std::set<long>& ids) {
    std::set<long> valid;
    // Ids of 0 or below name no single process, so they are dropped; if nothing is left the answer
    // is false.
    for (long id : ids)
        if (id > 0) valid.insert(id);
    if (valid.empty()) return false;
    const std::string key = ids_key(valid);
    const double t = now();
    {
        std::lock_guard lock(mutex_);
        auto it = alive_cache_.find(key);
        if (it != alive_cache_.end() && t - it->second.first < kCacheSeconds) return it->second.second;
    }
    bool alive = false;
    for (long id : valid) {
        // One living process settles the answer. Without a process_alive function the result is
        // false.
        if (deps_.process_alive && deps_.process_alive(id)) {
            alive = true;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    alive_cache_[key] = {t, alive};
    return alive;
}

bool ChromeTracker::browser_alive(const fs::path& profile_dir) {
    return browser_alive(std::vector<fs::path>{profile_dir});
}

// Follows the browser by its process ids: while one held process lives, the profiles are not
// searched again. Otherwise the living processes of all folders become the new held set. If 100
// was held and has ended while 200 now runs on the profile, 200 is held and the answer is true.
bool ChromeTracker::browser_alive(const std::vector<fs::path>& profile_dirs) {
    auto find_all = [&] {
        std::set<long> found;
        for (const auto& dir : profile_dirs) {
            auto ids = find_chrome_pids_by_user_data_dir(dir);
            found.insert(ids.begin(), ids.end());
        }
        return found;
    };
    try {
        std::optional<std::set<long>> held;
        {
            std::lock_guard lock(mutex_);
            // Work on a copy: any_pid_alive and the search lock the same mutex, so it must be free
            // again before they are called.
            held = held_;
        }
        if (held && !held->empty() && any_pid_alive(*held)) return true;
        // Nothing held yet, or every held process has ended: the browser may
        // have been restarted with the same profile; follow the new one.
        std::set<long> found;
        for (long id : find_all()) {
            // The process list may still show the ended ones.
            if (held && held->count(id)) continue;
            // Without a process_alive function, being listed is enough to count as alive.
            if (!deps_.process_alive || deps_.process_alive(id)) found.insert(id);
        }
        std::lock_guard lock(mutex_);
        // held_ is left as it was here, so after the browser has ended the answer stays false
        // until a new process appears.
        if (found.empty()) {
            // A browser that does not name the profile folder is never judged
            // gone; one that was seen and is no longer running is.
            return !(held && !held->empty());
        }
        held_ = found;
        return true;
    } catch (...) {
        log_swallowed_exception_once("browser_utils.chrome_alive_os_level", "Chrome alive check failed");
        // An error is no proof that the browser is gone, so it counts as alive.
        return true;
    }
}

std::vector<platform::DesktopWindow> ChromeTracker::chrome_windows(const std::set<long>& ids) {
    std::vector<platform::DesktopWindow> out;
    if (ids.empty() || !deps_.list_windows) return out;
    for (auto& w : deps_.list_windows()) {
        // Browser windows carry the browser's class; popups without one and
        // unmapped windows are left out.
        if (!w.visible || w.class_name.empty() || !ids.count(w.pid)) continue;
        out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::uint64_t> ChromeTracker::find_chrome_top_level_windows_for_pids(const std::set<long>& ids) {
    std::vector<std::uint64_t> out;
    try {
        for (const auto& w : chrome_windows(ids)) out.push_back(w.id);
    } catch (...) {
        log_swallowed_exception("Ignored failure in find_chrome_top_level_windows_for_pids");
        // After a failure the caller gets an empty list, not a partial one.
        out.clear();
    }
    return out;
}

// Prefers the active window if it belongs to one of these processes, else the one with the largest
// outer area.
std::optional<std::uint64_t> ChromeTracker::find_chrome_top_level_window_for_pids(const std::set<long>& ids) {
    try {
        auto windows = chrome_windows(ids);
        if (windows.empty()) return std::nullopt;
        if (deps_.active_window) {
            if (auto active = deps_.active_window())
                for (const auto& w : windows)
                    if (w.id == *active) return w.id;
        }
        const platform::DesktopWindow* best = nullptr;
        for (const auto& w : windows)
            if (!best || area(w.outer) > area(best->outer)) best = &w;  // equal areas: the first stays
        return best->id;
    } catch (...) {
        log_swallowed_exception("Ignored failure in find_chrome_top_level_window_for_pids");
        return std::nullopt;
    }
}

std::optional<ChromeWindowPlacement> ChromeTracker::get_chrome_window_placement(const fs::path& profile_dir) {
    try {
        auto ids = find_chrome_pids_by_user_data_dir(profile_dir);
        auto id = find_chrome_top_level_window_for_pids(ids);
        if (!id) return std::nullopt;
        std::optional<platform::DesktopWindow> win;
        // The windows are listed a second time here, and the chosen one may have closed in
        // between; win then stays empty and there is no placement.
        for (auto& w : chrome_windows(ids))
            if (w.id == *id) win = w;
        if (!win) return std::nullopt;
        ChromeWindowPlacement p{win->outer.x, win->outer.y, win->outer.w, win->outer.h, "normal"};
        if (win->maximized) {
            p.state = "maximized";
        } else if (deps_.work_area) {
            if (auto wa = deps_.work_area(*id)) {
                const auto& r = win->outer;
                // Compares the four edges, not the sizes, since a maximized window may reach
                // slightly past the work area. With a work area of 1920 x 1040 at 0,0, a window of
                // 1928 x 1048 at -4,-4 is 4 off on each edge and counts as maximized; at -8,-8
                // with 1936 x 1056 it does not.
                if (std::abs(r.x - wa->x) <= kMaximizedSlack && std::abs(r.y - wa->y) <= kMaximizedSlack &&
                    std::abs((r.x + r.w) - (wa->x + wa->w)) <= kMaximizedSlack &&
                    std::abs((r.y + r.h) - (wa->y + wa->h)) <= kMaximizedSlack)
                    p.state = "maximized";
            }
        }
        // A window without a real size gives no placement, whatever its state.
        if (p.w <= 0 || p.h <= 0) return std::nullopt;
        return p;
    } catch (...) {
        log_swallowed_exception("Ignored failure in get_chrome_window_placement");
        return std::nullopt;
    }
}

ChromeTracker& chrome_tracker() {
    static ChromeTracker tracker;
    return tracker;
}

std::set<long> find_chrome_pids_by_user_data_dir(const std::optional<fs::path>& profile_dir) {
    try {
        return chrome_tracker().find_chrome_pids_by_user_data_dir(profile_dir ? *profile_dir : resolve_user_data_dir());
    } catch (...) {
        log_swallowed_exception("Ignored failure in find_chrome_pids_by_user_data_dir");
        return {};
    }
}

bool any_pid_alive(const std::set<long>& ids) {
    try {
        return chrome_tracker().any_pid_alive(ids);
    } catch (...) {
        log_swallowed_exception("Ignored failure in any_pid_alive");
        // Differs from the tracker's own false for an empty set: an exception means "unknown",
        // which must not read as "ended".
        return true;
    }
}

std::optional<ChromeWindowPlacement> get_chrome_window_placement(const std::optional<fs::path>& profile_dir) {
    try {
        return chrome_tracker().get_chrome_window_placement(profile_dir ? *profile_dir : resolve_user_data_dir());
    } catch (...) {
        log_swallowed_exception("Ignored failure in get_chrome_window_placement");
        return std::nullopt;
    }
}

// The program's own profile comes first, then the user's browser folders, so browser_alive also
// holds on to a browser running on one of those.
std::vector<fs::path> followed_browser_profiles() {
    std::vector<fs::path> dirs{resolve_user_data_dir()};
    for (const auto& d : platform::user_browser_data_dirs()) dirs.push_back(d);
    return dirs;
}

bool browser_alive() {
    try {
        return chrome_tracker().browser_alive(followed_browser_profiles());
    } catch (...) {
        log_swallowed_exception_once("browser_utils.chrome_alive_os_level", "Chrome alive check failed");
        return true;
    }
}

// Blank or unusable text falls back to 5 seconds. A negative number is accepted and in effect
// turns the silence off, as the elapsed time is never below it.
double startup_silence_seconds() {
    auto v = get_env("STARTUP_SILENCE_SECONDS");
    if (!v) return 5.0;
    std::string s = trim(*v);
    if (s.empty()) return 5.0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be a finite number: "2.5" passes, while "2.5s", "inf" and "nan" give the
    // default.
    if (!end || *end != '\0' || !std::isfinite(d)) return 5.0;
    return d;
}

// The environment is read again on each call, so a changed value takes effect at once.
bool in_startup_silence() {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_program_start).count();
    return elapsed < startup_silence_seconds();
}

}  // namespace ludra
