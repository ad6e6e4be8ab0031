// SPDX-License-Identifier: MIT
// One save end to end with TITLE_CONFIRM on: the real program on a private X
// server shows the real title confirmation window, which the dialog test seam
// (LUDRA_TEST_DIALOG_AUTOANSWER, honoured in test mode only) answers through
// the window's own entry and buttons once it has been on screen.
#include "tests/support/xvfb_server.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <gtest/gtest.h>


namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the real program with a scripted dialog answer, sends it a save as the browser extension
// would, and checks the outcome in its output and its saved files. The fixture owns the X server,
// the program and the extension client; a test calls start() first, since that creates the last
// two. One test follows a save through the dialog to a written file or to none, and on to a clean
// exit. The other keeps the dialog open longer and posts more widget actions meanwhile. The
// program is a separate process, so progress is found by polling.
const std::string kTitleChatUrl = "https://claude.ai/chat/5a6b7c8d-1234-4abc-9def-001122334455";

// One row of the parameterised test. name becomes the suffix of the test's name, so it must be
// letters, digits or underscores; answer goes unchanged into LUDRA_TEST_DIALOG_AUTOANSWER.
struct E2eCase {
    const char* name;
    const char* answer;
    const char* expected_file;  // nullptr: nothing is saved
};

// Members are destroyed in reverse order of declaration: the client before the program, the
// program before the X server it draws on, and the directory with its files last. Keep that order
// when adding a member.
class TitleConfirmE2eBase : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> xvfb;
    std::unique_ptr<test::ChildProcess> program;
    std::unique_ptr<test::TestExtension> ext;
    fs::path out_log;

    fs::path saves() const { return dir.path() / "saves" / "Claude_Ludra_Log"; }
    std::string output() const { return test::read_text(out_log); }

    void SetUp() override {
        xvfb = std::make_unique<test::XvfbServer>();
        // A skip here leaves out the test body but not TearDown, which then finds program and ext
        // still null.
        if (!xvfb->ok()) GTEST_SKIP() << "Xvfb is not available";
    }

    // The settings file must be complete before the launch, and the client comes last because it
    // needs a running program. If building the client throws, program is set and ext is null, a
    // state TearDown handles.
    void start(const std::string& answer, int answer_delay_ms = 400) {
        // These settings fix the proposed title: the title part alone, then each tag put through
        // the pattern at the tail, so "Original title" becomes "Original title[alpha][beta]".
        json settings = {{"OUTPUT_FORMAT", {"md"}},
                         {"TITLE_CONFIRM", true},
                         {"TITLE_PARTS", "title"},
                         {"TAG_LIST", {"alpha", "beta"}},
                         {"TAG_PATTERN", "[{tag}]"},
                         {"TAG_POSITION", "tail"},
                         {"LANGUAGE", "en"}};
        test::write_text(dir.path() / "data" / "settings.json", settings.dump(2));
        out_log = dir.path() / "program.out";
        auto env = test::program_env(dir.path(), xvfb->display());
        env["LUDRA_TEST_DIALOG_AUTOANSWER"] = answer;
        env["LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS"] = std::to_string(answer_delay_ms);
        program = std::make_unique<test::ChildProcess>(test::program_path(), std::vector<std::string>{}, env, out_log);
        ext = std::make_unique<test::TestExtension>(dir.path() / "local" / "Claude_Ludra", 20s);
    }

    void TearDown() override {
        if (ext) ext->stop_page();
        if (program && program->running()) {
            // No extension when the program never published its receiver.
            if (ext) ext->tab_closed();
            // wait() gives an optional exit code, so an exit with code 0 still counts as ended;
            // only an empty result, when the time has run out, leads to the kill.
            if (!program->wait(test::kProgramEndWait)) program->kill();
        }
    }
};

class TitleConfirmE2eTest : public TitleConfirmE2eBase, public ::testing::WithParamInterface<E2eCase> {};

TEST_P(TitleConfirmE2eTest, TheShownDialogDecidesTheSave) {
    const auto& c = GetParam();
    start(c.answer);
    ext->run_page(kTitleChatUrl, "ready", nullptr);
    json snap = {{"url", kTitleChatUrl}, {"title", "Original title"}, {"messages", test::make_conversation_messages(4)}};
    // 202 means only that the request was accepted. The save runs afterwards in the program, which
    // is why everything below is waited for.
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    ASSERT_TRUE(test::wait_until([&] { return output().find("Dialog test seam answers title_confirm") != std::string::npos; },
                                 30s))
        << output();
    const std::string out = output();
    const auto seam = out.find("Dialog test seam answers title_confirm");
    // Looking only at the 400 characters from the marker onwards keeps earlier output, where the
    // same title may occur, from satisfying the checks.
    const std::string seam_record = out.substr(seam, 400);
    EXPECT_NE(seam_record.find("visible: 1"), std::string::npos) << seam_record;
    EXPECT_NE(seam_record.find("exposed: 1"), std::string::npos) << "a real window was mapped: " << seam_record;
    EXPECT_NE(seam_record.find("Original title[alpha][beta]"), std::string::npos) << "the proposal with both tags";

    if (c.expected_file) {
        ASSERT_TRUE(test::wait_until([&] { return !test::files_under(saves()).empty(); }, 20s)) << output();
        auto files = test::files_under(saves());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename().string(), c.expected_file);
        // The page's own title has no "Confirmed" in it, so finding the word shows that the
        // confirmed title reached the text of the file and not just its name.
        EXPECT_NE(test::read_text(files[0]).find("Confirmed"), std::string::npos);
    } else {
        // Nothing signals that a file will not come, so this branch has to give a wrong save a
        // fixed time to appear.
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(test::files_under(saves()).empty()) << "a cancelled confirmation writes nothing";
    }
    ASSERT_EQ(ext->tab_closed(), 202);
    EXPECT_EQ(program->wait(test::kProgramEndWait), std::optional<int>(0)) << output();
}

TEST_F(TitleConfirmE2eBase, PageWidgetClicksDuringTheDialogFlipThePinAndStartNoSecondSave) {
    // Three seconds keep the dialog open while the clicks below are posted. The answer carries no
    // text after "ok", so the proposed title stands.
    start("title_confirm=ok", 3000);
    ext->run_page(kTitleChatUrl, "ready", nullptr);
    json snap = {{"url", kTitleChatUrl}, {"title", "Pinned"}, {"messages", test::make_conversation_messages(2)}};
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    // The dialog is open once the save has asked for the title.
    ASSERT_TRUE(test::wait_until([&] { return output().find("Using bridge snapshot for save") != std::string::npos; },
                                 20s))
        << output();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(ext->post("widget_toggle_topmost"), 202);
    // The second request is also answered with 202, so the status cannot show that it was dropped;
    // the file count and the log line further down do.
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    ASSERT_TRUE(test::wait_until([&] { return output().find("Dialog test seam answers title_confirm") != std::string::npos; },
                                 20s))
        << output();
    ASSERT_TRUE(test::wait_until([&] { return !test::files_under(saves()).empty(); }, 20s)) << output();
    std::this_thread::sleep_for(2500ms);  // the completion notice, then any queued save would run
    EXPECT_EQ(test::files_under(saves()).size(), 1u) << "the click during the dialog started no second save";
    const std::string out = output();
    const std::string seam = out.substr(out.find("Dialog test seam answers title_confirm"), 300);
    EXPECT_NE(seam.find("visible: 1"), std::string::npos) << "the pin change kept the window on screen: " << seam;
    EXPECT_NE(out.find("widget_toggle_topmost"), std::string::npos) << out;
    EXPECT_NE(out.find("Widget action dropped while a dialog is open"), std::string::npos) << out;
    const json stored = json::parse(test::read_text(dir.path() / "data" / "settings.json"));
    // The default of true makes a missing key fail the check: only a stored false passes.
    EXPECT_EQ(stored.value("DIALOG_TOPMOST", true), false) << "the pin was flipped and stored";
}

// In the first row the text after "ok:" is the title entered, including its second colon. The file
// name has U+FF1A in place of that colon, followed by both tags and the extension.
INSTANTIATE_TEST_SUITE_P(Answers, TitleConfirmE2eTest,
                         ::testing::Values(E2eCase{"ok", "title_confirm=ok:Confirmed: by test",
                                                   "Confirmed\uFF1A by test[alpha][beta].md"},
                                           E2eCase{"cancel", "title_confirm=cancel", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ludra
