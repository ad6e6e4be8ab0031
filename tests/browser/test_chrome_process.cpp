// SPDX-License-Identifier: MIT
// Watching the browser of the profile folder: its processes (real ones from
// /proc and listed ones), the liveness rule with its held id set, the 1 s
// caches, the main window, its placement and the start-up quiet period.
#include "core/browser/chrome_process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ludra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests how ChromeTracker finds browser processes and windows, mostly on made-up data. FakeSystem
// keeps the process list, running ids, windows and clock as plain fields, and its callbacks read
// them at call time, so a test edits a field and asks the same tracker again. Because answers are
// cached, the clock often has to be moved before a change shows. One test follows a real child
// process instead, and the last two read the quiet period and the profile folder from environment
// variables.
platform::ProcessInfo proc(long pid, std::vector<std::string> argv) { return platform::ProcessInfo{pid, "chrome", argv}; }

// The callbacks capture this object's address, so it must outlive the tracker built from deps()
// and must not be moved; the tests declare it first.
struct FakeSystem {
    std::vector<platform::ProcessInfo> procs;
    std::set<long> running;
    std::vector<platform::DesktopWindow> windows;
    std::optional<std::uint64_t> active;
    std::optional<platform::ScreenRect> work_area;
    double now = 100.0;
    // Counts of calls that reached the fake system; a repeated question that leaves a count
    // unchanged was answered from the cache.
    int process_queries = 0, alive_queries = 0;

    ChromeTrackerDeps deps() {
        ChromeTrackerDeps d;
        d.list_processes = [this] {
            ++process_queries;
            return procs;
        };
        d.process_alive = [this](long pid) {
            ++alive_queries;
            return running.count(pid) > 0;
        };
        d.list_windows = [this] { return windows; };
        d.active_window = [this] { return active; };
        d.work_area = [this](std::uint64_t) { return work_area; };
        d.now = [this] { return now; };
        return d;
    }
};

const fs::path kProfile = "/tmp/ludra-profile";

TEST(ChromeProcesses, ProfileFolderMustBeNamedAsUserDataDir) {
    FakeSystem sys;
    // The folder may follow "=" or be the next argument, and a trailing slash or quotes make no
    // difference. Process 13 only shares the prefix, so the whole path has to match. The renderer
    // 11 counts because it names the folder itself.
    sys.procs = {
        proc(10, {"/usr/bin/chromium", "--user-data-dir=/tmp/ludra-profile", "--no-first-run"}),
        proc(11, {"/usr/bin/chromium", "--type=renderer", "--user-data-dir=/tmp/ludra-profile/"}),
        proc(12, {"/usr/bin/chromium", "--user-data-dir", "/tmp/ludra-profile"}),
        proc(13, {"/usr/bin/chromium", "--user-data-dir=/tmp/ludra-profile-other"}),
        proc(14, {"/usr/bin/chromium"}),  // everyday browser
        proc(15, {"/usr/bin/chromium", "--user-data-dir=\"/tmp/ludra-profile\""}),
    };
    ChromeTracker tracker(sys.deps());
    EXPECT_EQ(tracker.find_chrome_pids_by_user_data_dir(kProfile), (std::set<long>{10, 11, 12, 15}));
}

TEST(ChromeProcesses, AnswersAreCachedForOneSecond) {
    FakeSystem sys;
    sys.procs = {proc(10, {"chrome", "--user-data-dir=/tmp/ludra-profile"})};
    sys.running = {10};
    ChromeTracker tracker(sys.deps());
    tracker.find_chrome_pids_by_user_data_dir(kProfile);
    tracker.find_chrome_pids_by_user_data_dir(kProfile);
    EXPECT_EQ(sys.process_queries, 1);
    EXPECT_TRUE(tracker.any_pid_alive({10}));
    sys.running.clear();
    // The first answer was given at 100.0. At 100.5 it is still reused, although id 10 has
    // stopped; at 101.1 it is over a second old, so the system is asked again. The process list
    // has expired by then too, which explains the second query.
    sys.now += 0.5;
    EXPECT_TRUE(tracker.any_pid_alive({10})) << "cached";
    sys.now += 0.6;
    EXPECT_FALSE(tracker.any_pid_alive({10}));
    tracker.find_chrome_pids_by_user_data_dir(kProfile);
    EXPECT_EQ(sys.process_queries, 2);
    EXPECT_FALSE(tracker.any_pid_alive({})) << "no ids: nothing alive";
    // Ids of zero or below do not count as processes.
    EXPECT_FALSE(tracker.any_pid_alive({-1, 0}));
}

TEST(ChromeProcesses, BrowserLivenessFollowsARestartedBrowser) {
    FakeSystem sys;
    ChromeTracker tracker(sys.deps());
    // No browser with the profile on its command line: never judged gone.
    EXPECT_TRUE(tracker.browser_alive(kProfile));
    // Steps of 2 s go past the 1 s cache, so each check sees the fields as just changed.
    sys.now += 2;
    sys.procs = {proc(10, {"chrome", "--user-data-dir=/tmp/ludra-profile"})};
    sys.running = {10};
    EXPECT_TRUE(tracker.browser_alive(kProfile));
    sys.now += 2;
    // Process 10 stays in the listing and only its running state ends, so being listed is not
    // enough to count as alive.
    sys.running.clear();
    EXPECT_FALSE(tracker.browser_alive(kProfile)) << "closed";
    // Restarted with the same profile: the new processes are followed.
    sys.procs = {proc(20, {"chrome", "--user-data-dir=/tmp/ludra-profile"})};
    sys.running = {20};
    sys.now += 2;
    EXPECT_TRUE(tracker.browser_alive(kProfile));
    sys.running.clear();
    sys.now += 2;
    EXPECT_FALSE(tracker.browser_alive(kProfile)) << "closed again";
}

TEST(ChromeProcesses, EverydayBrowsersAreFollowedByTheirDefaultFolders) {
    test::TempDir home;
    // Pointing HOME at an empty temporary folder keeps the machine's real browsers out; exactly
    // the two folders created below are expected back.
    test::ScopedEnv h("HOME", home.path().string()), x("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(home.path() / ".config" / "chromium");
    fs::create_directories(home.path() / ".var" / "app" / "com.google.Chrome" / "config" / "google-chrome");
    const auto roots = platform::user_browser_data_dirs();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], home.path() / ".config" / "chromium");

    FakeSystem sys;
    // None of these names a profile folder. Process 30 is matched to the default folder by being a
    // main browser process, while its helper 31 is left out because of --type.
    sys.procs = {
        proc(30, {"/usr/lib/chromium/chromium", "--enable-features=x"}),  // main process, default folder
        proc(31, {"/usr/lib/chromium/chromium", "--type=renderer"}),       // its helper
        proc(32, {"/usr/bin/firefox"}),
    };
    sys.running = {30, 31, 32};
    ChromeTracker tracker(sys.deps());
    EXPECT_EQ(tracker.find_chrome_pids_by_user_data_dir(roots[0]), (std::set<long>{30}));
    EXPECT_TRUE(tracker.browser_alive(std::vector<fs::path>{kProfile, roots[0]}));
    // The helper and the other browser still run, but the only main process has ended, so neither
    // folder has a live browser.
    sys.running = {31, 32};
    sys.now += 2;
    EXPECT_FALSE(tracker.browser_alive(std::vector<fs::path>{kProfile, roots[0]}));
}

TEST(ChromeProcesses, RealProcessFoundAndGoneAfterItEnds) {
    test::TempDir dir;
    const fs::path profile = dir.path() / "chrome_user_data";
    fs::create_directories(profile);
    // With sh -c, the words after the script become $0 and $1. The loop ignores them, yet they
    // appear in the process's command line, which makes the shell look like a browser using this
    // profile.
    test::ChildProcess fake("/bin/sh", {"-c", "while :; do sleep 0.1; done", "chrome",
                                        "--user-data-dir=" + profile.string()},
                            {}, dir.path() / "out.txt");
    std::set<long> ids;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto found = find_chrome_pids_for_profile(profile);
            ids = std::set<long>(found.begin(), found.end());
            return !ids.empty();
        },
        5s));
    EXPECT_TRUE(ids.count(fake.pid()));
    ChromeTracker tracker;
    // The tracker has to see the browser alive once before the kill: a profile whose browser was
    // never seen is not judged gone, and the wait below would then time out.
    EXPECT_TRUE(tracker.browser_alive(profile));
    fake.kill();
    // A killed child that is not waited for remains as a zombie, and its id still exists.
    fake.wait(5s);
    ASSERT_TRUE(test::wait_until([&] { return !tracker.browser_alive(profile); }, 3s))
        << "the next check after the 1 s cache says gone";
    EXPECT_FALSE(chrome_running_for_profile(profile));
}

// The defaults describe a mapped browser window that is not maximized, so a test spells out only
// what differs.
platform::DesktopWindow win(std::uint64_t id, long pid, platform::ScreenRect r, bool visible = true,
                            const char* cls = "Chromium", bool maximized = false) {
    return platform::DesktopWindow{id, pid, visible, cls, r, maximized};
}

TEST(ChromeWindows, ForegroundWindowWinsOtherwiseTheLargest) {
    FakeSystem sys;
    sys.windows = {
        win(1, 10, {0, 0, 400, 300}),
        win(2, 10, {0, 0, 1200, 800}),
        win(3, 99, {0, 0, 1900, 1000}),                  // another program
        win(4, 10, {0, 0, 1900, 1000}, false),           // not mapped
        win(5, 10, {0, 0, 1900, 1000}, true, ""),        // no class: not a browser window
        win(6, 11, {0, 0, 1200, 800}),                   // same area as 2: the first stays
    };
    ChromeTracker tracker(sys.deps());
    // Window 2 covers 960,000 square pixels against 120,000 for window 1. The larger windows 3, 4
    // and 5 are each ruled out before size counts.
    EXPECT_EQ(tracker.find_chrome_top_level_window_for_pids({10, 11}), std::optional<std::uint64_t>(2));
    sys.active = 1;
    EXPECT_EQ(tracker.find_chrome_top_level_window_for_pids({10, 11}), std::optional<std::uint64_t>(1));
    // The active window belongs to pid 99, which was not asked for, so the choice falls back to
    // the largest.
    sys.active = 3;
    EXPECT_EQ(tracker.find_chrome_top_level_window_for_pids({10, 11}), std::optional<std::uint64_t>(2));
    EXPECT_EQ(tracker.find_chrome_top_level_windows_for_pids({10, 11}), (std::vector<std::uint64_t>{1, 2, 6}));
    EXPECT_FALSE(tracker.find_chrome_top_level_window_for_pids({}));
}

TEST(ChromeWindows, PlacementReportsMaximisedWindows) {
    struct Case {
        const char* name;
        platform::DesktopWindow w;
        const char* state;
    } cases[] = {
        {"normal", win(1, 10, {100, 80, 1200, 800}), "normal"},
        {"maximized flag", win(1, 10, {0, 0, 1920, 1040}, true, "Chromium", true), "maximized"},
        {"fills the work area within 6 px", win(1, 10, {6, 5, 1908, 1030}), "maximized"},
        {"7 px short", win(1, 10, {7, 0, 1913, 1040}), "normal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh system and tracker for each case keep cached answers from carrying over.
        FakeSystem sys;
        sys.procs = {proc(10, {"chrome", "--user-data-dir=/tmp/ludra-profile"})};
        sys.windows = {c.w};
        // The third case ends at x = 6 + 1908 = 1914 and y = 5 + 1030 = 1035, so no edge is more
        // than 6 px off. The fourth reaches 1920 and 1040 exactly, but its left edge is 7 px in,
        // and that alone makes it normal.
        sys.work_area = platform::ScreenRect{0, 0, 1920, 1040};
        ChromeTracker tracker(sys.deps());
        auto p = tracker.get_chrome_window_placement(kProfile);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->state, c.state);
        EXPECT_EQ(p->w, c.w.outer.w);
        EXPECT_EQ(p->x, c.w.outer.x);
    }
    FakeSystem none;
    none.procs = {proc(10, {"chrome", "--user-data-dir=/tmp/ludra-profile"})};
    none.windows = {win(1, 10, {0, 0, 0, 500})};
    EXPECT_FALSE(ChromeTracker(none.deps()).get_chrome_window_placement(kProfile)) << "zero width";
}

TEST(ChromeProcesses, StartupQuietPeriodReadsItsLength) {
    // Surrounding blanks are dropped and the rest must be a number as a whole: " 2.5 " is read,
    // while "3s", "abc" and an empty value fall back to 5.
    struct Case {
        std::optional<std::string> env;
        double seconds;
    } cases[] = {{std::nullopt, 5}, {"abc", 5}, {"", 5}, {"0", 0}, {" 2.5 ", 2.5}, {"3s", 5}};
    for (const auto& c : cases) {
        test::ScopedEnv env("STARTUP_SILENCE_SECONDS", c.env);
        EXPECT_DOUBLE_EQ(startup_silence_seconds(), c.seconds) << c.env.value_or("<unset>");
    }
    test::ScopedEnv zero("STARTUP_SILENCE_SECONDS", std::string("0"));
    EXPECT_FALSE(in_startup_silence());
    // Far longer than the test program runs, so the period cannot have ended yet.
    test::ScopedEnv long_one("STARTUP_SILENCE_SECONDS", std::string("100000"));
    EXPECT_TRUE(in_startup_silence());
}

TEST(ChromeProcesses, ProfileFolderFromTheEnvironmentOrTheStateFolder) {
    test::TempAppEnv env;
    {
        test::ScopedEnv dir("CHROME_USER_DATA_DIR", std::string("  /somewhere/profile  "));
        EXPECT_EQ(resolve_user_data_dir(), fs::path("/somewhere/profile"));
    }
    // A value of blanks only counts as unset, so the folder under the application data is used.
    test::ScopedEnv blank("CHROME_USER_DATA_DIR", std::string("  "));
    EXPECT_EQ(resolve_user_data_dir(), env.local_app_data() / "Claude_Ludra" / "chrome_user_data");
}

}  // namespace
}  // namespace ludra
