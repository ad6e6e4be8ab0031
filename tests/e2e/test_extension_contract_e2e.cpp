// SPDX-License-Identifier: MIT
// What the program does with the extension's newer fields, end to end with
// the real program and a stand-in extension over loopback HTTP: a partial
// copy is saved with a warning, a failed widget save ends the pending wait,
// and the widget state carries the chosen theme.
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <httplib.h>

#include <gtest/gtest.h>


namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test writes a settings file, launches the program as a child in a temporary directory, and
// then attaches the test extension to the state folder the two share. Events go in over HTTP, and
// results are read back from the saves folder and from the child's captured output. The program
// works on its own time, so results are polled for rather than read once after a post. start() has
// to run before a test uses the extension, since it creates both the child and the extension
// object.
const std::string kContractChatUrl = "https://claude.ai/chat/7a6b5c4d-1234-4abc-9def-001122334455";

// Counts at any depth and leaves out names that begin with a dot. A folder that does not exist yet
// counts as 0, so a wait can poll it before the first save has created it.
std::size_t file_count(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
    return n;
}

class ExtensionContractTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<test::ChildProcess> program;
    std::unique_ptr<test::TestExtension> ext;
    fs::path out_log;

    fs::path saves() const { return dir.path() / "saves"; }
    std::string output() const { return test::read_text(out_log); }

    // The settings must be on disk before the child is created, because it is launched with no
    // arguments and finds them there. OUTPUT_FORMAT is overwritten whatever the caller passed.
    void start(json settings) {
        settings["OUTPUT_FORMAT"] = {"md"};
        test::write_text(dir.path() / "data" / "settings.json", settings.dump(2));
        out_log = dir.path() / "program.out";
        auto env = test::program_env(dir.path());
        env["LUDRA_TTK_THEME"] = std::nullopt;
        // On a repeated call the new child is created before the assignment destroys the old
        // object, so the earlier program must already have ended.
        program = std::make_unique<test::ChildProcess>(test::program_path(), std::vector<std::string>{}, env, out_log);
        ext = std::make_unique<test::TestExtension>(dir.path() / "local" / "Claude_Ludra", 20s);
    }

    // Also runs after a failed ASSERT. The page stops first, then the closed tab lets the program
    // end by itself, and kill() is kept for a program that outlasts the wait.
    void TearDown() override {
        if (ext) ext->stop_page();
        if (program && program->running()) {
            // No extension when the program never published its receiver.
            if (ext) ext->tab_closed();
            if (!program->wait(test::kProgramEndWait)) program->kill();
        }
    }

    // Searches everything printed since the start, so text that was already there before the call
    // counts as a match.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return test::wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
    }

    // The answer to one status post.
    json status_answer() {
        httplib::Client cli("127.0.0.1", ext->port());
        json body = {{"token", ext->token()}, {"event", "status"}, {"source", {{"url", kContractChatUrl}}},
                     {"payload", {{"url", kContractChatUrl}, {"pageState", "ready"}}}};
        auto res = cli.Post("/event", {{"Host", "127.0.0.1:" + std::to_string(ext->port())}}, body.dump(),
                            "application/json");
        // No reply gives a null value and a body that is not JSON gives a discarded one, without
        // an exception. Neither is an object, so callers can simply poll again.
        return res ? json::parse(res->body, nullptr, false) : json();
    }
};

TEST_F(ExtensionContractTest, APartialCopyIsSavedAndTheUserIsWarned) {
    start(json::object());
    ext->run_page(kContractChatUrl, "ready", nullptr);
    json snap = {{"url", kContractChatUrl}, {"title", "Long chat"}, {"messages", test::make_conversation_messages(4)},
                 {"partial", true}, {"partial_reason", "api_timeout"}, {"streaming", true}};
    // 202 only acknowledges the post; the file turns up later, hence the wait that follows.
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    ASSERT_TRUE(test::wait_until([&] { return file_count(saves()) >= 1; }, 20s)) << output();
    EXPECT_TRUE(wait_for_output("The conversation was saved, but it may be incomplete.", 10s)) << output();
    auto out = output();
    EXPECT_NE(out.find("Snapshot may be incomplete"), std::string::npos);
    EXPECT_NE(out.find("api_timeout"), std::string::npos);
    EXPECT_NE(out.find("Snapshot taken while a reply was still streaming"), std::string::npos);
}

TEST_F(ExtensionContractTest, AFailedWidgetSaveEndsThePendingWaitAndTheNextSaveWorks) {
    start(json::object());
    ext->run_page(kContractChatUrl, "ready", nullptr);
    ASSERT_EQ(ext->post("widget_save_pending", json::object(), json{{"reason", "reading_conversation"}}), 202);
    // Leaves the pending wait standing for a while, so the failure meets a wait already under way.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(ext->post("widget_save_failed", json::object(), json{{"reason", "payload_too_large"}, {"status", 413}}), 202);
    EXPECT_TRUE(wait_for_output("widget_save_pending ended", 5s)) << output();
    // The reason and the status from the payload are joined in one text: payload_too_large and 413
    // become "payload_too_large (413)".
    EXPECT_NE(output().find("payload_too_large (413)"), std::string::npos);
    json snap = {{"url", kContractChatUrl}, {"title", "After the failure"}, {"messages", test::make_conversation_messages(2)}};
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    EXPECT_TRUE(test::wait_until([&] { return file_count(saves()) >= 1; }, 20s)) << output();
    EXPECT_EQ(output().find("may be incomplete"), std::string::npos) << "a whole copy saves quietly";
}

TEST_F(ExtensionContractTest, WidgetStateCarriesTheChosenTheme) {
    const char* themes[] = {"superhero", "flatly"};
    for (const char* theme : themes) {
        SCOPED_TRACE(theme);
        start(json{{"LUDRA_TTK_THEME", theme}});
        json answer;
        // The lambda assigns to the outer variable, so the answer that ended the wait is the one
        // checked below.
        ASSERT_TRUE(test::wait_until([&] {
            answer = status_answer();
            return answer.is_object() && answer.contains("widget_state");
        }, 10s));
        EXPECT_EQ(answer["widget_state"]["theme"], theme) << answer.dump();
        ext->tab_closed();
        ASSERT_EQ(program->wait(test::kProgramEndWait), 0);
        // Removes the state of the ended run, so the next round's extension cannot pick up an old
        // port or token. The data folder stays, and start() rewrites its settings.
        fs::remove_all(dir.path() / "local");
    }
}

}  // namespace
}  // namespace ludra
