// SPDX-License-Identifier: MIT
// The real program started with the crash buffer enabled and unsaved buffer
// files on disk: at start-up it shows the recovery window on a private X
// server, the dialog test seam presses "Save selected", and the recovered
// files match what a normal save of the same messages writes (apart from
// the save time and the line ends).
#include "core/model/message_model.hpp"
#include "core/recovery/crash_buffer.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"
#include "tests/support/xvfb_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kRecoveryChatUrl = "https://claude.ai/chat/7e57c0de-1234-4abc-9def-001122334455";

// The save time and the line ends are the only things allowed to differ.
std::string comparable(std::string text) {
    text = std::regex_replace(text, std::regex("\r\n"), "\n");
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"), "<time>");
}

TEST(RecoveryE2eTest, StartUpSavesOrphansLikeANormalSave) {
    test::TempDir dir;
    test::XvfbServer xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    const fs::path local = dir.path() / "local";
    const fs::path saves = dir.path() / "saves" / "Claude_Ludra_Log";

    // What a capture left: the conversation in a buffer file, images in its vault.
    test::ConversationOptions opts;
    opts.messages = 8;
    opts.participants = false;
    MessageList messages = test::make_conversation(opts);
    messages[1].created_at = "2025-03-04T05:12:30Z";
    {
        BufferManager m("claude", local / "Claude_Ludra" / "buffer", true, std::nullopt, std::nullopt);
        auto h = m.open(std::string("7e57c0de-1234-4abc-9def-001122334455"), {"Recovered chat", kRecoveryChatUrl});
        ASSERT_TRUE(h);
        BufferManager::reset_synth_index(&*h);
        ASSERT_TRUE(m.write_batch(&*h, MessageList(messages.begin(), messages.begin() + 4), "1:t:4"));
        ASSERT_TRUE(m.write_batch(&*h, messages, "2:t:8"));
        // The crash: nothing closes the handle.
    }

    json settings = {{"CRASH_BUFFER_ENABLED", true},
                     {"OUTPUT_FORMAT", {"html", "md", "txt"}},
                     {"TITLE_PARTS", "title"},
                     {"LANGUAGE", "en"}};
    test::write_text(dir.path() / "data" / "settings.json", settings.dump(2));
    auto env = test::program_env(dir.path(), xvfb.display());
    env["LUDRA_TEST_DIALOG_AUTOANSWER"] = "recovery=ok";
    env["LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS"] = "400";
    env["CRASH_BUFFER_ENABLED"] = std::nullopt;
    env["IMAGE_EMBED_MODE"] = "full";
    const fs::path out_log = dir.path() / "program.out";
    test::ChildProcess program(test::program_path(), {}, env, out_log);
    auto output = [&] { return test::read_text(out_log); };

    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves).size() == 3; }, 60s)) << output();
    EXPECT_NE(output().find("Dialog test seam answers recovery"), std::string::npos) << output();
    // The buffer file is purged once its files are written.
    EXPECT_TRUE(test::wait_until([&] { return test::files_under(local / "Claude_Ludra" / "buffer").empty(); }, 10s))
        << "saved files are purged with their vault";
    std::map<std::string, fs::path> recovered;
    for (const auto& p : test::files_under(saves)) {
        EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("Recovered chat_\\d{8}_\\d{6}\\.(html|md|txt)")))
            << p;
        recovered[p.extension().string()] = p;
    }

    // A normal save of the same messages through the extension's road.
    test::TestExtension ext(local / "Claude_Ludra", 30s);
    ext.run_page(kRecoveryChatUrl, "ready", nullptr);
    json snap = {{"url", kRecoveryChatUrl}, {"title", "Recovered chat"}, {"messages", json::parse(messages_to_json(messages).dump())}};
    ASSERT_EQ(ext.widget_save_open(snap), 202);
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves).size() == 6; }, 60s)) << output();
    ext.stop_page();
    for (const auto& [ext_name, path] : recovered) {
        SCOPED_TRACE(ext_name);
        const fs::path normal = path.parent_path() / ("Recovered chat" + ext_name);
        ASSERT_TRUE(fs::exists(normal)) << normal;
        const std::string a = comparable(test::read_text(path)), b = comparable(test::read_text(normal));
        EXPECT_EQ(a, b);
        EXPECT_GT(a.size(), 2000u) << "the whole conversation, not an empty page";
        if (ext_name == ".html") {
            EXPECT_NE(a.find("data:image/png;base64,"), std::string::npos) << "images came back from the vault";
        }
    }
    ASSERT_EQ(ext.tab_closed(), 202);
    EXPECT_EQ(program.wait(test::kProgramEndWait), std::optional<int>(0)) << output();
}

// A message was edited during the capture: the conversation went on shorter
// from there. The next start saves it as edited, not the larger copy from
// before the edit.
TEST(RecoveryE2eTest, AnEditedConversationIsRecoveredAsEdited) {
    test::TempDir dir;
    test::XvfbServer xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    const fs::path local = dir.path() / "local";
    const fs::path saves = dir.path() / "saves" / "Claude_Ludra_Log";
    test::ConversationOptions opts;
    opts.messages = 8;
    opts.participants = false;
    MessageList before = test::make_conversation(opts);
    before[4].text = "The question as first asked";
    before[7].text = "An answer that the edit dropped";
    MessageList edited(before.begin(), before.begin() + 6);
    edited[4].text = "The question, asked again after an edit";
    edited[5].text = "The answer to the edited question";
    {
        BufferManager m("claude", local / "Claude_Ludra" / "buffer", true, std::nullopt, std::nullopt);
        auto h = m.open(std::string("7e57c0de-1234-4abc-9def-001122334455"), {"Edited chat", kRecoveryChatUrl});
        ASSERT_TRUE(h);
        BufferManager::reset_synth_index(&*h);
        ASSERT_TRUE(m.write_batch(&*h, before, "1:t:8"));
        BufferManager::reset_synth_index(&*h);
        ASSERT_TRUE(m.write_batch(&*h, edited, "2:t:6"));
        ASSERT_EQ(h->compactions, 0) << "both states are in the file";
    }
    json settings = {{"CRASH_BUFFER_ENABLED", true}, {"OUTPUT_FORMAT", {"md"}}, {"TITLE_PARTS", "title"},
                     {"LANGUAGE", "en"}};
    test::write_text(dir.path() / "data" / "settings.json", settings.dump(2));
    auto env = test::program_env(dir.path(), xvfb.display());
    env["LUDRA_TEST_DIALOG_AUTOANSWER"] = "recovery=ok";
    env["CRASH_BUFFER_ENABLED"] = std::nullopt;
    const fs::path out_log = dir.path() / "program.out";
    test::ChildProcess program(test::program_path(), {}, env, out_log);
    auto output = [&] { return test::read_text(out_log); };
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves).size() == 1; }, 60s)) << output();
    const std::string text = test::read_text(test::files_under(saves)[0]);
    EXPECT_NE(text.find("The answer to the edited question"), std::string::npos) << text;
    EXPECT_EQ(text.find("The question as first asked"), std::string::npos) << "not the text from before the edit";
    EXPECT_EQ(text.find("An answer that the edit dropped"), std::string::npos) << "nor what the edit dropped";
    test::TestExtension ext(local / "Claude_Ludra", 30s);
    ASSERT_EQ(ext.tab_closed(), 202);
    EXPECT_EQ(program.wait(test::kProgramEndWait), std::optional<int>(0)) << output();
}

}  // namespace
}  // namespace ludra
