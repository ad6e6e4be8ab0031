// SPDX-License-Identifier: MIT
// "claude-ludra --import": the launcher finds or starts the program, opens
// the import page in the browser (a stand-in opener records the address),
// and a program started for the import ends when the page has gone.
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the launcher to its end and reads what it left behind: the address that a shell script,
// acting as the browser, appended to a text file, and the port and token in the program's info
// file. With these the tests talk to the program over HTTP as the page would. The launcher exits
// while the program it started lives on, so a test cannot wait for that program as a child. It is
// ended by the page's close report or, failing that, through its pid file in TearDown.
class ImportLauncherTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path local() const { return dir.path() / "local"; }
    fs::path info_file() const { return local() / "Claude_Ludra" / "extension_bridge.json"; }
    fs::path opened() const { return dir.path() / "opened.txt"; }
    // The space in the folder name is deliberate test data: it has to come out as %20 in the
    // address the browser gets.
    fs::path archive() const { return dir.path() / "my exports" / "data-2025.zip"; }
    std::vector<long> started;

    void SetUp() override {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "data");
        fs::create_directories(archive().parent_path());
        // Two bytes are enough for the file to exist but not for a valid zip, which the file
        // address test relies on when it expects zip_invalid.
        test::write_text(archive(), "PK");
        // The browser: records the address it was asked to open.
        test::write_text(dir.path() / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
        // The script is run as a command, so it needs the execute permission.
        fs::permissions(dir.path() / "opener.sh", fs::perms::owner_all);
    }
    void TearDown() override {
        // A program the launcher started is not our child: end it by its pid file.
        auto pid_text = test::read_text(local() / "Claude_Ludra" / "ludra_main.pid");
        // An empty text means there is no pid to signal; std::stol would throw on it.
        if (!pid_text.empty()) ::kill(std::stol(pid_text), SIGTERM);
    }
    std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> e = {
            {"LOCALAPPDATA", local().string()},
            {"Claude_Ludra_DATA_DIR", (dir.path() / "data").string()},
            {"HOME", (dir.path() / "home").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"LANGUAGE", "en"},
            {"SAVE_DIRECTORY", (dir.path() / "saved").string()},
            {"LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION", "1"},
            {"LUDRA_SKIP_EXTENSION_SETUP_PROMPT", "1"},
            {"LUDRA_OPEN_URL_COMMAND", (dir.path() / "opener.sh").string()},
            {"LUDRA_STARTED_FOR_IMPORT", std::nullopt},
            {"LUDRA_LOCAL_RECEIVER_PORT", std::nullopt},
        };
        // Entries in extra win over the defaults. For example, a LUDRA_OPEN_URL_COMMAND of
        // /nonexistent/opener replaces the path of the recording script.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Blocks until the launcher itself ends, for at most 90 s. A timeout records a test failure
    // and returns -1 instead of throwing, so callers still get the output. The name becomes the
    // log's file name, so launches within one test need different names.
    std::pair<int, std::string> launch(const std::vector<std::string>& args, const std::string& name,
                                       std::map<std::string, std::optional<std::string>> extra = {}) {
        auto log = dir.path() / (name + ".out");
        test::ChildProcess p(test::program_path(), args, env(extra), log);
        auto status = p.wait(90s);
        EXPECT_TRUE(status.has_value()) << name << " did not end";
        return {status.value_or(-1), test::read_text(log)};
    }
    // The script appends one line per call, so the size of the result is the number of times a
    // browser was opened. A missing file gives an empty list.
    std::vector<std::string> opened_urls() {
        std::vector<std::string> out;
        std::ifstream in(opened());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Throws if the file does not hold complete JSON, so call it only once the program is known to
    // have written it.
    Json info() { return Json::parse(test::read_text(info_file())); }
    // Uses a new client for each call, so every check makes its own connection. A refused
    // connection, a timeout and a status other than 200 all count as not alive.
    bool alive(int port) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1s);
        auto r = c.Get("/health");
        return r && r->status == 200;
    }
};

TEST_F(ImportLauncherTest, StartsTheProgramForTheImportOpensThePageAndTheProgramEndsWithIt) {
    auto [status, out] = launch({"--import", archive().string()}, "first");
    ASSERT_EQ(status, 0) << out;
    // The browser is started detached: its note may come a moment later.
    test::wait_until([&] { return opened_urls().size() >= 1; }, 10s);
    auto urls = opened_urls();
    // The wait above ignores its result; this count catches both no opening and one too many.
    ASSERT_EQ(urls.size(), 1u) << out;
    const Json i = info();
    const int port = i["port"];
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/import?token=";
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    ASSERT_EQ(urls[0].rfind(prefix, 0), 0u) << urls[0];
    EXPECT_NE(urls[0].find("&zip=" + (dir.path() / "my%20exports" / "data-2025.zip").string()), std::string::npos)
        << "the archive as an absolute path, slashes kept: " << urls[0];

    // The address serves the page.
    httplib::Client c("127.0.0.1", port);
    // Cuts scheme, host and port off the recorded address, since the client wants only path and
    // query. With port 8123 that is 21 characters, leaving "/import?token=" and the rest.
    auto page = c.Get(urls[0].substr(std::string("http://127.0.0.1:" + std::to_string(port)).size()));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto parser = c.Get("/import/parser.js?token=" + i["token"].get<std::string>());
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->status, 200) << "the conversion script beside the program";

    // A second launch finds the running program: no other one starts.
    const std::string pid_before = test::read_text(local() / "Claude_Ludra" / "ludra_main.pid");
    auto [again, out2] = launch({"--import"}, "second");
    ASSERT_EQ(again, 0) << out2;
    test::wait_until([&] { return opened_urls().size() >= 2; }, 10s);
    urls = opened_urls();
    ASSERT_EQ(urls.size(), 2u);
    // Launched without an archive, so the address must end right after the token. The full
    // comparison also shows that port and token are those of the first launch.
    EXPECT_EQ(urls[1], prefix + i["token"].get<std::string>());
    EXPECT_EQ(test::read_text(local() / "Claude_Ludra" / "ludra_main.pid"), pid_before);

    // The page reports its close: the program started for it ends.
    auto closed = c.Post("/import/api/closed?token=" + i["token"].get<std::string>(), "", "text/plain");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 200);
    // There is no process handle for this program, so its end is seen by /health no longer
    // answering.
    EXPECT_TRUE(test::wait_until([&] { return !alive(port); }, 20s)) << "still serving after the page closed";
}

TEST_F(ImportLauncherTest, AProgramStartedNormallyOutlivesThePage) {
    test::ChildProcess program(test::program_path(), {}, env(), dir.path() / "normal.out");
    // The existence check has to come first, because info() would throw on a missing file while
    // the program is still starting.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(info_file()) && alive(info()["port"]); }, 30s));
    const Json i = info();
    httplib::Client c("127.0.0.1", i["port"].get<int>());
    // The import's routes are there as soon as the receiver answers.
    auto progress = c.Get("/import/api/progress?token=" + i["token"].get<std::string>());
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->status, 200) << progress->body;
    ASSERT_EQ(c.Post("/import/api/closed?token=" + i["token"].get<std::string>(), "", "text/plain")->status, 200);
    // Nothing signals that a program has decided to stay, so the test gives it time to end wrongly
    // before looking.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(alive(i["port"]));
    program.terminate();
    program.wait(test::kProgramEndWait);
}

// File managers and desktops hand the archive over as a file:// address.
TEST_F(ImportLauncherTest, AFileAddressNamesTheArchive) {
    std::string address = "file://";
    for (char ch : archive().string()) address += ch == ' ' ? std::string("%20") : std::string(1, ch);
    auto [status, out] = launch({"--import", address}, "uri");
    ASSERT_EQ(status, 0) << out;
    test::wait_until([&] { return opened_urls().size() >= 1; }, 10s);
    auto urls = opened_urls();
    ASSERT_EQ(urls.size(), 1u) << out;
    EXPECT_NE(urls[0].find("&zip=" + (dir.path() / "my%20exports" / "data-2025.zip").string()), std::string::npos)
        << "the archive's own path, not the address: " << urls[0];
    // The page finds the file there (it is no archive, and says so).
    const Json i = info();
    httplib::Client c("127.0.0.1", i["port"].get<int>());
    // The zip value is taken from the recorded address still encoded; the 5 skips the length of
    // "&zip=".
    auto list = c.Get("/import/api/list?token=" + i["token"].get<std::string>() + "&zip=" +
                      urls[0].substr(urls[0].find("&zip=") + 5));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 400);
    // This error speaks of the content, so the decoded path did lead to the file.
    EXPECT_EQ(Json::parse(list->body)["error"], "zip_invalid");
    // Lets the program started for this import end on its own; TearDown covers the case where it
    // does not.
    c.Post("/import/api/closed?token=" + i["token"].get<std::string>(), "", "text/plain");
}

TEST_F(ImportLauncherTest, ABrowserThatCannotBeOpenedIsTold) {
    auto [status, out] = launch({"--import"}, "nobrowser", {{"LUDRA_OPEN_URL_COMMAND", "/nonexistent/opener"}});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Could not open the browser."), std::string::npos) << out;
}

}  // namespace
}  // namespace ludra
