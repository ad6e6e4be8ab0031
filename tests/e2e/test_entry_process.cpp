// SPDX-License-Identifier: MIT
// The real program as a process: single instance, pid file, maintenance options.
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/xvfb_server.hpp"
#include "core/platform/platform.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

// Starts the program as child processes and judges it by what it leaves behind: exit status,
// output, pid file, settings file and profile folder. env() points each child at the same
// temporary folders, so processes of one test share state, and that is how a second instance meets
// the first. run() serves calls that end by themselves; tests that need a living program hold a
// ChildProcess and stop it themselves. Settings are written before a start and read back after the
// end.
class EntryProcessTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path local() const { return dir.path() / "local"; }
    fs::path state() const { return local() / "Claude_Ludra"; }
    fs::path data() const { return dir.path() / "data"; }
    fs::path pid_file() const { return state() / "ludra_main.pid"; }

    // Entries without a value stand for variables the child should not have. By default there is
    // no display and Qt draws offscreen.
    std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> e = {
            {"LOCALAPPDATA", local().string()},
            {"Claude_Ludra_DATA_DIR", data().string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"LANGUAGE", "en"},
            {"HOME", (dir.path() / "home").string()},
        };
        // Applied last, so a caller can override a default, as the desktop test does with DISPLAY
        // and QT_QPA_PLATFORM.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    // Runs the program to its end; returns (status, output).
    std::pair<int, std::string> run(const std::vector<std::string>& args, const std::string& name,
                                    std::map<std::string, std::optional<std::string>> extra = {}) {
        auto log = dir.path() / (name + ".out");
        test::ChildProcess p(test::program_path(), args, env(extra), log);
        auto status = p.wait(20s);
        // EXPECT, because a fatal ASSERT can't be used in a function that returns a value. A run
        // that timed out yields -1, which fails the callers' check for 0.
        EXPECT_TRUE(status.has_value()) << name << " did not end";
        return {status.value_or(-1), test::read_text(log)};
    }

    void write_settings(const J& j) { test::write_text(data() / "settings.json", j.dump(2)); }
    J read_settings() { return J::parse(test::read_text(data() / "settings.json")); }
};

TEST_F(EntryProcessTest, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
    auto first_log = dir.path() / "first.out";
    test::ChildProcess first(test::program_path(), {}, env(), first_log);
    // Waits for content as well, since the file can exist a moment before the pid is written to
    // it.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file()) && !test::read_text(pid_file()).empty(); }, 20s));
    EXPECT_EQ(test::read_text(pid_file()), std::to_string(first.pid()));

    auto [status, out] = run({}, "second");
    // Being refused is not an error: the exit status stays 0.
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("Ludra (Claude) is already running. Another instance cannot be started."), std::string::npos)
        << out;
    // The refused instance must neither overwrite the pid file nor remove it on its way out.
    EXPECT_EQ(test::read_text(pid_file()), std::to_string(first.pid()));

    // Though padded with blanks, the option still has to be recognised for the text below to
    // appear.
    auto [status2, out2] = run({"  --reset-profile  "}, "second_reset");
    EXPECT_NE(out2.find("\u30EA\u30BB\u30C3\u30C8\u51E6\u7406\u3092\u5B9F\u884C\u3067\u304D\u307E\u305B\u3093"),
              std::string::npos)
        << out2;
    EXPECT_FALSE(fs::exists(state() / "chrome_user_data.bak_")) << "no reset performed";
    EXPECT_TRUE(first.running());

    first.terminate();
    ASSERT_EQ(first.wait(test::kProgramEndWait), 0);
    EXPECT_FALSE(fs::exists(pid_file())) << "normal exit removes the pid file";
}

TEST_F(EntryProcessTest, DialogGeometryResetKeepsOnlyNonBlankChromeMain) {
    struct Case {
        J geometries;
        J expected;
    };
    // A chrome_main of blanks is dropped like the other entries, and a value that isn't an object,
    // here an array, is replaced by an empty object.
    const std::vector<Case> cases = {
        {J{{"chrome_main", "800x600+10+10"}, {"title_confirm", "400x300+0+0"}}, J{{"chrome_main", "800x600+10+10"}}},
        {J{{"chrome_main", "  "}, {"x", "1"}}, J::object()},
        {J::array({1}), J::object()},
    };
    for (const auto& c : cases) {
        // UNKNOWN stands for keys the reset has no business with; it must survive the rewrite.
        write_settings(J{{"UNKNOWN", 1}, {"WINDOW_GEOMETRIES", c.geometries}});
        // An empty argument and blanks around the option must not stop it from being recognised.
        auto [status, out] = run({"", " --reset-dialog-geometry "}, "geom");
        EXPECT_EQ(status, 0);
        J s = read_settings();
        EXPECT_EQ(s["WINDOW_GEOMETRIES"], c.expected) << c.geometries.dump();
        EXPECT_EQ(s["UNKNOWN"], 1);
        EXPECT_NE(out.find("Dialog position (WINDOW_GEOMETRIES) has been reset."), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(pid_file()));
    }
}

TEST_F(EntryProcessTest, ProfileResetWithoutAWindowNeedsYesAndWinsOverGeometryReset) {
    auto profile = dir.path() / "profile";
    test::write_text(profile / "Default" / "Cookies", "c");
    write_settings(J{{"CHROME_USER_DATA_DIR", profile.string()}, {"WINDOW_GEOMETRIES", J{{"a", "1"}}}});
    // Counts the siblings whose name starts with "profile.bak_" and checks that each still holds
    // the old Cookies file, so the profile was moved aside and not lost.
    auto backups = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("profile.bak_", 0) == 0) {
                ++n;
                EXPECT_TRUE(fs::exists(e.path() / "Default" / "Cookies"));
            }
        return n;
    };

    // Nobody to ask: nothing is moved, and the message says how to go on.
    auto [refused, out] = run({"--reset-dialog-geometry", "--reset-profile"}, "profile_refused");
    // Refusing for lack of an answer also ends with 0, so only the output and the untouched folder
    // tell it from a reset.
    EXPECT_EQ(refused, 0);
    EXPECT_NE(out.find("--reset-profile --yes"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(profile / "Default" / "Cookies"));
    EXPECT_EQ(backups(), 0);

    auto [status, out2] = run({"--reset-dialog-geometry", "--reset-profile", "--yes"}, "profile");
    EXPECT_EQ(status, 0);
    EXPECT_NE(out2.find("Profile reset completed."), std::string::npos) << out2;
    // The folder is there again but empty of the old content, which now sits in the one backup.
    EXPECT_TRUE(fs::is_directory(profile));
    EXPECT_FALSE(fs::exists(profile / "Default"));
    EXPECT_EQ(backups(), 1);
    // A geometry reset would have dropped "a" and left an empty object; its survival shows that
    // this option was passed over.
    EXPECT_EQ(read_settings()["WINDOW_GEOMETRIES"], (J{{"a", "1"}})) << "only the profile reset runs";
}

TEST_F(EntryProcessTest, EarlyQuestionsAndRefusalsAreRealWindowsOnADesktop) {
    test::XvfbServer x;
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    // Swaps the offscreen setup for the private X server, so windows can be found from outside.
    auto desktop = env({{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", std::nullopt}});
    auto profile = dir.path() / "profile";
    test::write_text(profile / "Default" / "Cookies", "c");
    write_settings(J{{"CHROME_USER_DATA_DIR", profile.string()}});
    // Polls every 100 ms for up to 20 seconds until the process with this pid owns a visible
    // window.
    auto window_of = [&](long pid) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            // The listing runs in the test process, so that process needs the X server's DISPLAY
            // too, for the length of one round.
            test::ScopedEnv d("DISPLAY", x.display());
            for (const auto& w : platform::list_desktop_windows())
                if (w.pid == pid && w.visible) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };

    // The reset asks first: a window waits for the answer and nothing has moved yet.
    {
        test::ChildProcess p(test::program_path(), {"--reset-profile"}, desktop, dir.path() / "ask.out");
        EXPECT_TRUE(window_of(p.pid())) << test::read_text(dir.path() / "ask.out");
        EXPECT_TRUE(fs::exists(profile / "Default" / "Cookies"));
        // The question would go on waiting for an answer, so the process is killed, then waited
        // for before the next one starts.
        p.kill();
        p.wait(5s);
    }

    // A second instance says so in a window before it ends.
    // The killed run above may have left its pid file: wait for the first's own.
    test::ChildProcess first(test::program_path(), {}, env(), dir.path() / "first.out");
    ASSERT_TRUE(test::wait_until(
        [&] { return fs::exists(pid_file()) && test::read_text(pid_file()) == std::to_string(first.pid()); }, 20s));
    test::ChildProcess second(test::program_path(), {}, desktop, dir.path() / "second.out");
    EXPECT_TRUE(window_of(second.pid())) << test::read_text(dir.path() / "second.out");
    second.kill();
    first.terminate();
    first.wait(test::kProgramEndWait);
}

TEST_F(EntryProcessTest, SettingsMirrorKeepsLaunchEnvironmentAndForcesCancelNotifyOff) {
    write_settings(J{{"CANCEL_NOTIFY", true}, {"TITLE_SEPARATOR", "-"}});
    // A maintenance run mirrors the settings, then exits: its effect on the file is observable.
    auto [status, out] = run({"--reset-dialog-geometry"}, "mirror", {{"CANCEL_NOTIFY", "1"}});
    EXPECT_EQ(status, 0);
    // The file said true and the launch environment "1", yet the stored value ends up false.
    EXPECT_EQ(read_settings()["CANCEL_NOTIFY"], false);
}

}  // namespace
}  // namespace ludra
