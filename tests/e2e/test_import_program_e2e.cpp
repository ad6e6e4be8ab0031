// SPDX-License-Identifier: MIT
// The import's routes in the real program: there from the receiver's first
// answer on, and a hand-off to an edition that never answers holds nothing
// else back (a widget save clicked meanwhile is written at once).
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <future>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKnownToken = "Tq3vJx0bWc8dKs5fLm2nPr7tVy4zAa1B";

class ImportProgramTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ProgramEnv env = test::program_env(dir.path());
    std::unique_ptr<test::ChildProcess> program;
    int port = std::stoi(*env["LUDRA_LOCAL_RECEIVER_PORT"]);

    fs::path state() const { return dir.path() / "local" / "Claude_Ludra"; }
    std::string output() const { return test::read_text(dir.path() / "program.out"); }
    std::string with_token(const std::string& route) const { return route + "?token=" + kKnownToken; }

    void SetUp() override {
        // The token the receiver will take (kept from an earlier run).
        test::write_text(state() / "extension_bridge_token.json",
                         json{{"tool", "claude_ludra"}, {"token", kKnownToken}}.dump());
    }
    void start() {
        program = std::make_unique<test::ChildProcess>(test::program_path(), std::vector<std::string>{}, env,
                                                       dir.path() / "program.out");
    }
    void TearDown() override {
        if (program && program->running()) {
            program->terminate();
            if (!program->wait(test::kProgramEndWait)) program->kill();
        }
    }
};

// Asked as fast as a client can, from before the receiver listens: the very
// first answer of an import route is already the route's own, never 404.
TEST_F(ImportProgramTest, ImportRoutesAnswerFromTheReceiversFirstAnswerOn) {
    start();
    std::vector<int> statuses;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (statuses.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(0, 200000);
        c.set_read_timeout(10s);
        const bool page = statuses.size() % 2 == 1;
        auto r = c.Get(with_token(page ? "/import" : "/import/api/progress"));
        if (!r) {
            ASSERT_TRUE(program->running()) << output();
            continue;  // not listening yet
        }
        statuses.push_back(r->status);
        if (statuses.size() == 1) {
            auto health = c.Get("/health");
            ASSERT_TRUE(health);
            EXPECT_EQ(health->status, 200);
        }
    }
    ASSERT_EQ(statuses.size(), 40u) << "the receiver never answered: " << output();
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "answer " << i;
}

// The Gemini edition is installed (its native-messaging registration and
// program are there) but never answers once started.
class StuckEditionTest : public ImportProgramTest {
protected:
    fs::path edition_pid() const { return dir.path() / "gemini.pid"; }
    void SetUp() override {
        ImportProgramTest::SetUp();
        const fs::path root = dir.path() / "gemini";
        test::write_text(root / "host" / "gemini_nmh", "#!/bin/sh\n");
        test::write_text(root / "gemini-ludra",
                         "#!/bin/sh\necho $$ > '" + edition_pid().string() + "'\nexec sleep 120\n");
        fs::permissions(root / "gemini-ludra", fs::perms::owner_all);
        test::write_text(dir.path() / "home" / ".config" / "google-chrome" / "NativeMessagingHosts" /
                             "com.ludra.gemini_nmh.json",
                         json{{"name", "com.ludra.gemini_nmh"}, {"path", (root / "host" / "gemini_nmh").string()}}
                             .dump());
        env["XDG_CONFIG_HOME"] = std::nullopt;
        env["LUDRA_TEST_MODE"] = "1";
        env["LUDRA_TEST_HANDOFF_START_WAIT_S"] = "15";
    }
    void TearDown() override {
        auto pid = test::read_text(edition_pid());
        if (!pid.empty()) ::kill(std::stol(pid), SIGKILL);
        ImportProgramTest::TearDown();
    }
};

TEST_F(StuckEditionTest, AWidgetSaveIsWrittenWhileTheHandOffWaits) {
    start();
    test::TestExtension ext(state(), 30s);
    const std::string url = "https://claude.ai/chat/0f9e8d7c-1234-4abc-9def-0011223344aa";
    ext.run_page(url, "ready", nullptr);

    const auto began = std::chrono::steady_clock::now();
    auto handoff = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(90s);
        return c.Post(with_token("/import/api/handoff") + "&kind=gemini&zip=%2Ftmp%2Fgemini.zip", "",
                      "text/plain");
    });
    ASSERT_TRUE(test::wait_until([&] { return !test::read_text(edition_pid()).empty(); }, 20s))
        << "the edition was not started: " << output();

    // The edition is started and does not answer: a save goes on meanwhile.
    json snapshot = {{"url", url}, {"title", "Saved during a hand-off"},
                     {"messages", test::make_conversation_messages(4)}, {"debug", json::object()}};
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_EQ(ext.widget_save_open(snapshot), 202);
    const fs::path saves = dir.path() / "saves";
    ASSERT_TRUE(test::wait_until([&] { return !test::files_under(saves).empty(); }, 30s)) << output();
    EXPECT_EQ(handoff.wait_for(0s), std::future_status::timeout)
        << "the save waited for the hand-off to give up";
    const auto saved_after = std::chrono::steady_clock::now() - began;
    const double save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();

    // The hand-off still gives its own answer once the edition's wait is over.
    ASSERT_EQ(handoff.wait_for(60s), std::future_status::ready);
    auto r = handoff.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json({{"ok", false},
                                          {"reason", "Waited for Ludra to start, but it did not respond."},
                                          {"url", ""}}));
    EXPECT_LT(saved_after, std::chrono::steady_clock::now() - began);
    std::printf("# save written %.2f s after the click; the hand-off answered after %.1f s\n", save_s,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ext.stop_page();
    ext.tab_closed();
    EXPECT_TRUE(program->wait(test::kProgramEndWait).has_value()) << output();
}

}  // namespace
}  // namespace ludra
