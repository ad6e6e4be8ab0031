// SPDX-License-Identifier: MIT
// Handing an archive to a sibling edition: stand-in editions are small
// receivers answering /health on loopback, registered through manifest
// folders of the test; one is a real process started by the hand-off.
#include "core/i18n/i18n.hpp"
#include "core/import/import_handoff.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A receiver that answers /health with the given tool.
class StandInEdition {
public:
    // The handler is registered before the thread starts listening, and the constructor returns
    // only once the server runs. A test can therefore use the port at once, and the destructor
    // always stops a server that has started. The server thread reads tool_, which does not change
    // after construction.
    explicit StandInEdition(std::string tool) : tool_(std::move(tool)) {
        server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Json({{"ok", true}, {"tool", tool_}, {"version", 1}}).dump(), "application/json");
        });
        // The system picks a free port, so several receivers can live side by side in one test
        // run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Stopping makes the listening call return, and only then can the join finish. Destroying a
    // thread that is still joinable would end the whole test program.
    ~StandInEdition() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::string tool_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Gives each test its own data folder, manifest folders and start function, so a hand-off sees
// only the editions that the test sets up. By default nothing is launched: the start function just
// counts, and starts tells whether a launch was asked for.
class HandoffTest : public ::testing::Test {
protected:
    test::TempAppEnv app;
    test::TempDir tmp;
    HandoffEnvironment env;
    int starts = 0;

    void SetUp() override {
        // The failure reasons are compared as translated text, so the translations must be
        // registered before a hand-off runs.
        register_shared_translations();
        env.local_app_data = tmp / "appdata";
        env.manifest_dirs = {tmp / "user-nmh", tmp / "system-nmh"};
        // Short times keep the test of a silent edition quick: 1.5 seconds at 0.05 a poll allows
        // about 30 polls.
        env.start_wait_seconds = 1.5;
        env.poll_seconds = 0.05;
        env.start = [this](const fs::path&) { ++starts; };
    }
    // The default token contains "/" and "+", which must be percent-encoded in the query of the
    // address.
    void write_info(const std::string& tool, int port, const std::string& token = "tok/en+1") {
        test::write_text(env.local_app_data / tool / "extension_bridge.json",
                         Json({{"host", "127.0.0.1"}, {"port", port}, {"token", token}}).dump());
    }
    // A registration whose host program sits in <root>/nmh/, the edition in <root>/bin/.
    fs::path install(const std::string& dir, const std::string& host, const std::string& exe_name) {
        fs::path root = tmp / "install";
        test::write_text(root / "nmh" / "ludra_nmh", "#!/bin/sh\n");
        // The manifest names only the host program, so the hand-off has to work out the executable
        // from it: from install/nmh/ludra_nmh to install/bin/gemini-ludra, for example.
        test::write_text(tmp / dir / (host + ".json"),
                         Json({{"name", host}, {"path", (root / "nmh" / "ludra_nmh").string()}, {"type", "stdio"}}).dump());
        fs::path exe = root / "bin" / exe_name;
        test::write_text(exe, "#!/bin/sh\nexit 0\n");
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }
};

TEST_F(HandoffTest, NothingInstalledIsNotInstalled) {
    for (auto kind : {ExportKind::chatgpt, ExportKind::gemini, ExportKind::unknown}) {
        auto r = handoff(kind, "/x.zip", env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, "not_installed");
        EXPECT_EQ(r.url, "");
    }
    // A registration whose host program is gone, with no executable: still missing.
    test::write_text(tmp / "user-nmh" / "com.ludra.gemini_nmh.json", R"({"path": "/nowhere/nmh"})");
    EXPECT_EQ(handoff(ExportKind::gemini, "/x.zip", env).reason, "not_installed");
    EXPECT_EQ(starts, 0);
}

// The information file leads to a port whose /health names the wanted tool, so the address is
// built at once. The reply says "gemini_ludra" and the folder "Gemini_Ludra": case does not
// matter.
TEST_F(HandoffTest, RunningEditionGetsTheArchiveWithoutAStart) {
    StandInEdition gemini("gemini_ludra");
    write_info("Gemini_Ludra", gemini.port());
    auto r = handoff(ExportKind::gemini, "/home/me/My Takeout/takeout-1.zip", env);
    EXPECT_TRUE(r.ok) << r.reason;
    // In the token "/" becomes %2F and "+" becomes %2B, while the archive path keeps its slashes
    // and only the space becomes %20.
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(gemini.port()) +
                         "/import?token=tok%2Fen%2B1&zip=/home/me/My%20Takeout/takeout-1.zip");
    EXPECT_EQ(starts, 0);
}

// The recorded port answers, but as claude_ludra, so the hand-off treats the edition as not
// running and starts the registered executable. The start function then brings up a receiver and
// rewrites the information file, which the polling picks up with its new port and token.
TEST_F(HandoffTest, StaleInformationOfAnotherEditionStartsTheRightOne) {
    StandInEdition claude("claude_ludra");
    write_info("Gemini_Ludra", claude.port());  // its port now belongs to this edition
    install("user-nmh", "com.ludra.gemini_nmh", "gemini-ludra");
    // Declared outside the start function so that the receiver goes on answering after that
    // function returns, while the hand-off polls it.
    std::unique_ptr<StandInEdition> started;
    fs::path started_exe;
    env.start = [&](const fs::path& exe) {
        ++starts;
        started_exe = exe;
        started = std::make_unique<StandInEdition>("GEMINI_LUDRA");
        write_info("Gemini_Ludra", started->port(), "fresh");
    };
    auto r = handoff(ExportKind::gemini, "", env);
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(started_exe, tmp / "install" / "bin" / "gemini-ludra");
    // An empty archive path leaves the zip parameter out altogether.
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(started->port()) + "/import?token=fresh");
}

TEST_F(HandoffTest, StartFailuresTellWhy) {
    install("system-nmh", "com.ludra.chatgpt_nmh", "chatgpt-ludra");
    // The start function only counts, so no information file ever appears and the wait runs out.
    auto silent = handoff(ExportKind::chatgpt, "/x.zip", env);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(silent.reason, "Ludra の起動を待ちましたが、応答がありませんでした。");

    // An exception from the start function does not leave handoff; its message is appended to the
    // translated reason.
    env.start = [](const fs::path&) { throw std::runtime_error("permission denied"); };
    EXPECT_EQ(handoff(ExportKind::chatgpt, "/x.zip", env).reason, "Ludra を起動できませんでした: permission denied");
}

TEST_F(HandoffTest, StartsARealProcessWithTheImportEnvironment) {
    StandInEdition gemini("gemini_ludra");
    fs::path exe = install("user-nmh", "com.ludra.gemini_nmh", "gemini-ludra");
    // The edition writes its information file once started and notes how it was started.
    fs::path info = env.local_app_data / "Gemini_Ludra" / "extension_bridge.json";
    // The script writes its environment and working folder beside itself, as $0.env and $0.cwd,
    // and the information file last. Once the hand-off succeeds, the other two files are therefore
    // complete and can be read without waiting.
    test::write_text(exe, "#!/bin/sh\n"
                          "env > \"$0.env\"\n"
                          "pwd > \"$0.cwd\"\n"
                          "mkdir -p '" + info.parent_path().string() + "'\n"
                          "printf '{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(gemini.port()) +
                          ",\"token\":\"t\"}' > '" + info.string() + "'\n");
    env.start = [](const fs::path& exe) { start_edition(exe); };
    // Both variables are set in the calling process to show what the child gets instead: the
    // receiver port must vanish, and the marker 0 must be replaced by 1.
    test::ScopedEnv published("LUDRA_LOCAL_RECEIVER_PORT", "32113");
    test::ScopedEnv again("LUDRA_STARTED_FOR_IMPORT", "0");
    // A real process needs more time to come up than the fixture's 1.5 seconds may give it.
    env.start_wait_seconds = 10;
    auto r = handoff(ExportKind::gemini, "/a.zip", env);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(gemini.port()) + "/import?token=t&zip=/a.zip");
    std::string seen = test::read_text(exe.string() + ".env");
    EXPECT_NE(seen.find("LUDRA_STARTED_FOR_IMPORT=1\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("LUDRA_STARTED_FOR_IMPORT=0"), std::string::npos);
    EXPECT_EQ(seen.find("LUDRA_LOCAL_RECEIVER_"), std::string::npos) << "the caller's receiver is not the child's";
    EXPECT_EQ(test::read_text(exe.string() + ".cwd"), exe.parent_path().string() + "\n");
}

// Host and token are trimmed, so a token of blanks counts as empty. The port must be a non-zero
// number: the string "32113" is refused. Broken JSON or an array gives no value and throws
// nothing.
TEST(BridgeInfoFile, OnlyCompleteInformationCounts) {
    test::TempDir tmp;
    HandoffEnvironment env;
    env.local_app_data = tmp.path();
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"host": "127.0.0.1", "port": 32113, "token": "abc"})", true},
        {R"({"host": " 127.0.0.1 ", "port": 32113, "token": " abc "})", true},
        {R"({"host": "", "port": 32113, "token": "abc"})", false},
        {R"({"host": "127.0.0.1", "port": 0, "token": "abc"})", false},
        {R"({"host": "127.0.0.1", "port": "32113", "token": "abc"})", false},
        {R"({"host": "127.0.0.1", "port": 32113, "token": "  "})", false},
        {R"({"host": "127.0.0.1", "port": 32113})", false},
        {"not json", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        test::write_text(tmp / "Claude_Ludra" / "extension_bridge.json", c.text);
        auto info = read_bridge_info("Claude_Ludra", env);
        EXPECT_EQ(info.has_value(), c.valid) << c.text;
        if (info) {
            EXPECT_EQ(info->host, "127.0.0.1");
            EXPECT_EQ(info->token, "abc");
        }
    }
    // Only the Claude_Ludra folder was written, so a file that does not exist also gives no value.
    EXPECT_FALSE(read_bridge_info("Gemini_Ludra", env));
}

// Without an expected tool any receiver that answers counts as alive; with one, the name must
// match, ignoring case.
TEST(Liveness, ChecksTheToolOfTheReceiver) {
    StandInEdition claude("claude_ludra");
    BridgeInfo info{"127.0.0.1", claude.port(), "t"};
    EXPECT_TRUE(is_alive(info, std::nullopt));
    EXPECT_TRUE(is_alive(info, std::string("Claude_Ludra")));
    EXPECT_FALSE(is_alive(info, std::string("Gemini_Ludra")));
    int closed_port = 0;
    {
        // The receiver is destroyed at the end of this block, which leaves a port number that was
        // just in use but has no listener.
        StandInEdition gone("x");
        closed_port = gone.port();
    }
    EXPECT_FALSE(is_alive(BridgeInfo{"127.0.0.1", closed_port, "t"}, std::nullopt, 0.5));
}

// The prefix that is dropped ends in an underscore, so LUDRA_LOCAL_RECEIVERS stays. An inherited
// import marker is removed and a new one appended at the end, so it occurs once, and the other
// variables keep their order.
TEST(ChildEnvironment, DropsThisReceiverAndMarksTheImport) {
    auto env = child_env({"HOME=/home/me", "LUDRA_LOCAL_RECEIVER_PORT=1", "LUDRA_LOCAL_RECEIVER_TOKEN=x",
                          "LUDRA_STARTED_FOR_IMPORT=no", "LUDRA_LOCAL_RECEIVERS=keep?", "PATH=/usr/bin"});
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/me", "LUDRA_LOCAL_RECEIVERS=keep?", "PATH=/usr/bin",
                                        "LUDRA_STARTED_FOR_IMPORT=1"}));
}

}  // namespace
}  // namespace ludra
