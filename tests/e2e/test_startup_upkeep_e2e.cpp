// SPDX-License-Identifier: MIT
// What the real program does for its files and its version at start-up: a
// save killed with SIGKILL leaves no temporary behind, older leftovers go at
// the next start, and the opt-in update check asks a loopback manifest
// server, shows its notice on a private X server (also from a program that
// `make install` put into a prefix) and lets the start go on when the server
// never answers.
#include "tests/support/program_env.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"
#include "tests/support/xvfb_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kUpkeepChatUrl = "https://claude.ai/chat/5a1e0000-1234-4abc-9def-001122334455";

std::vector<std::string> hidden_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] == '.')
            out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t visible_files(const fs::path& dir, const std::string& ext) {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        n += e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().extension() == ext;
    return n;
}

test::ProgramEnv program_env(const fs::path& root) {
    auto env = test::program_env(root);
    env["LUDRA_UPDATE_MANIFEST_URL"] = std::nullopt;
    return env;
}

void leftover(const fs::path& p, std::chrono::hours age) {
    fs::create_directories(p.parent_path());
    test::write_text(p, std::string(4096, 'x'));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(StartupUpkeep, AKilledSaveLeavesNoTemporaryAndOldOnesGoAtTheNextStart) {
    test::TempDir dir;
    const fs::path log_dir = dir.path() / "saves" / "Claude_Ludra_Log";
    test::write_text(dir.path() / "data" / "settings.json",
                     json{{"OUTPUT_FORMAT", {"md", "html", "pdf"}}, {"TITLE_PARTS", "title"}}.dump());
    // What writes killed by an earlier version left, and the user's own hidden file.
    leftover(log_dir / "md" / ".Old.md.0123456789ab.part", 3h);
    leftover(log_dir / "pdf" / ".Old.9f3a.pdf.part", 3h);
    leftover(log_dir / "pdf" / ".Old.9f3a.pdf.part.0123456789ab.tmp", 3h);
    leftover(log_dir / "html" / ".Recent.html.0123456789ab.part", 0h);
    leftover(log_dir / "html" / ".user-notes.part", 3h);
    const auto env = program_env(dir.path());
    const fs::path out_log = dir.path() / "program.out";

    {
        test::ChildProcess program(test::program_path(), {}, env, out_log);
        const std::vector<std::string> kept = {"html/.Recent.html.0123456789ab.part", "html/.user-notes.part"};
        ASSERT_TRUE(test::wait_until([&] { return hidden_files(log_dir) == kept; }, 30s))
            << test::read_text(out_log) << "\n" << ::testing::PrintToString(hidden_files(log_dir));

        // A long conversation: the PDF takes a while after the text files.
        test::TestExtension ext(dir.path() / "local" / "Claude_Ludra", 20s);
        ext.run_page(kUpkeepChatUrl, "ready", nullptr);
        json snapshot = {{"url", kUpkeepChatUrl}, {"title", "Killed"}, {"messages", test::make_conversation_messages(1500)}};
        ASSERT_EQ(ext.widget_save_open(snapshot), 202);
        ASSERT_TRUE(test::wait_until([&] { return visible_files(log_dir, ".html") == 1; }, 60s)) << test::read_text(out_log);
        program.kill();
        program.wait(test::kProgramEndWait);
        ext.stop_page();
        EXPECT_EQ(visible_files(log_dir, ".pdf"), 0u) << "killed before the PDF was placed";
        EXPECT_EQ(hidden_files(log_dir), kept) << "the kill left nothing of its own";
    }
    // The next start keeps the young leftover and the user's file.
    test::ChildProcess again(test::program_path(), {}, env, dir.path() / "program2.out");
    test::TestExtension ext(dir.path() / "local" / "Claude_Ludra", 20s);
    EXPECT_EQ(hidden_files(log_dir),
              (std::vector<std::string>{"html/.Recent.html.0123456789ab.part", "html/.user-notes.part"}));
}

// Takes connections and never answers.
TEST(StartupUpkeep, AnUnansweredManifestDelaysTheStartByTheLimitOnly) {
    test::TempDir dir;
    test::SilentServer silent;
    test::write_text(dir.path() / "data" / "settings.json",
                     json{{"UPDATE_CHECK_ENABLED", true}, {"OUTPUT_FORMAT", {"md"}}}.dump());
    auto env = program_env(dir.path());
    env["LUDRA_UPDATE_MANIFEST_URL"] = silent.url();
    const fs::path out_log = dir.path() / "program.out";
    test::ChildProcess program(test::program_path(), {}, env, out_log);
    test::TestExtension ext(dir.path() / "local" / "Claude_Ludra", 20s);
    ext.run_page(kUpkeepChatUrl, "ready", nullptr);
    json snapshot = {{"url", kUpkeepChatUrl}, {"title", "After the check"}, {"messages", test::make_conversation_messages(4)}};
    ASSERT_EQ(ext.widget_save_open(snapshot), 202);
    // The save runs once the check has given up (4 s), well inside this bound.
    EXPECT_TRUE(test::wait_until([&] { return visible_files(dir.path() / "saves", ".md") == 1; }, 40s))
        << test::read_text(out_log);
    ext.stop_page();
    const json settings = json::parse(test::read_text(dir.path() / "data" / "settings.json"));
    EXPECT_FALSE(settings.value("UPDATE_CHECK_LAST_CHECKED_AT", "").empty()) << "stamped though unanswered";
}

// The program at `program` starts with the update check on against a loopback
// manifest naming 99.0.0: the notice shows (answered by the test seam) and
// the version is silenced.
void expect_notice_of_a_newer_version(const fs::path& program) {
    test::TempDir dir;
    test::XvfbServer xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    httplib::Server manifest;
    std::atomic<int> asked{0};
    manifest.Get("/version.json", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("User-Agent") == "Ludra-update-check") ++asked;
        res.set_content(R"({"latest_version":{"Claude_Ludra":"99.0.0"},"summary_en":"Test release",)"
                        R"("github_url":"https://github.com/example/ludra/releases"})",
                        "application/json");
    });
    const int port = manifest.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { manifest.listen_after_bind(); });
    test::write_text(dir.path() / "data" / "settings.json", json{{"UPDATE_CHECK_ENABLED", true}}.dump());
    auto env = program_env(dir.path());
    env["LUDRA_UPDATE_MANIFEST_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/version.json";
    env["DISPLAY"] = xvfb.display();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LUDRA_TEST_MODE"] = "1";
    env["LUDRA_TEST_DIALOG_AUTOANSWER"] = "update_notice=ok";
    env["LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS"] = "300";
    const fs::path out_log = dir.path() / "program.out";
    {
        test::ChildProcess running(program, {}, env, out_log);
        const fs::path settings = dir.path() / "data" / "settings.json";
        EXPECT_TRUE(test::wait_until(
            [&] {
                const json j = json::parse(test::read_text(settings), nullptr, false);
                return j.is_object() && j.value("UPDATE_NOTICE_DISMISSED_VERSION", "") == "99.0.0";
            },
            40s))
            << test::read_text(out_log);
        EXPECT_EQ(asked, 1);
        EXPECT_NE(test::read_text(out_log).find("Dialog test seam answers update_notice"), std::string::npos);
        EXPECT_EQ(test::read_text(out_log).find("VERSION.txt beside the program"), std::string::npos);
    }
    manifest.stop();
    serving.join();
}

TEST(StartupUpkeep, TheNoticeOfANewerVersionIsShownAndItsVersionSilenced) {
    expect_notice_of_a_newer_version(test::program_path());
}

// What `make install` puts into a prefix announces updates too: it carries
// the version file and everything else the build put beside the program.
TEST(StartupUpkeep, AnInstalledProgramAnnouncesANewerVersion) {
    const char* source = std::getenv("LUDRA_SOURCE_DIR");
    const char* build = std::getenv("LUDRA_BUILD_DIR");
    ASSERT_TRUE(source && build);
    test::TempDir prefix;
    const fs::path out = prefix.path() / "install.out";
    const std::string command = "bash '" + (fs::path(source) / "scripts" / "install-user.sh").string() + "' '" +
                                std::string(build) + "' '" + prefix.path().string() + "' >'" + out.string() +
                                "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::read_text(out);
    const fs::path installed = prefix.path() / "bin" / "claude-ludra";
    ASSERT_TRUE(fs::exists(installed));
    expect_notice_of_a_newer_version(installed);
}

}  // namespace
}  // namespace ludra
