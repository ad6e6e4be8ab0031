// SPDX-License-Identifier: MIT
// Realtime capture in the real program on a private X server, driven by the
// stand-in extension over loopback and the dialog test seam: Save after the
// page went quiet or its tab closed, and a Save that cannot be written (the
// capture waits for the next start, which saves it).
#include "core/recovery/crash_buffer.hpp"
#include "tests/e2e/capture_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::capture_page_event;
using test::CaptureProgram;
using test::kCaptureChatUrl;

class RealtimeE2eTest : public test::CaptureProgramTest {};

// Four messages, then the page stops answering (or its tab closes), and Save
// comes 8 s later: the four messages are saved, Auto Recovery being off, and
// the notice says that the last seconds may be missing.
TEST_F(RealtimeE2eTest, RealtimeSaveAfterThePageWentQuietSavesWhatWasCaptured) {
    for (bool tab_closed : {false, true}) {
        SCOPED_TRACE(tab_closed ? "tab closed" : "page quiet");
        const fs::path root = dir.path() / (tab_closed ? "closed" : "quiet");
        CaptureProgram run(
            root, xvfb.display(), settings,
            {{"LUDRA_TEST_DIALOG_AUTOANSWER", "realtime=ok:4"}, {"LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS", "8000"}},
            "program");
        std::atomic<int> served{0};
        run.ext().run_page(kCaptureChatUrl, "ready", [&]() -> std::optional<json> {
            ++served;
            return capture_page_event(test::make_conversation_messages(4));
        });
        ASSERT_EQ(run.ext().post("widget_toggle_realtime"), 202);
        // Two polls answered: the program holds the four messages.
        ASSERT_TRUE(test::wait_until([&] { return served.load() >= 2; }, 30s)) << run.output();
        run.ext().stop_page();
        if (tab_closed) ASSERT_EQ(run.ext().tab_closed(), 202);

        ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves(root)).size() == 1; }, 60s)) << run.output();
        const std::string text = test::read_text(test::files_under(saves(root))[0]);
        for (const char* part : {"Question 0", "Answer 1", "Question 2", "Answer 3"})
            EXPECT_NE(text.find(part), std::string::npos) << part;
        EXPECT_TRUE(run.wait_for_output("Save notice shows a note", 20s)) << run.output();
        EXPECT_NE(run.output().find("last few seconds may be missing"), std::string::npos);
        EXPECT_NE(run.output().find("no final snapshot from the page"), std::string::npos);
        if (tab_closed) {
            EXPECT_EQ(run.program().wait(40s), std::optional<int>(0)) << run.output();
        }
    }
}

// Auto Recovery on and a save folder that cannot be made: the failure says
// the capture is kept, the buffer holds it, and the next start saves it.
TEST_F(RealtimeE2eTest, RealtimeSaveThatCannotBeWrittenKeepsTheCaptureForTheNextStart) {
    const fs::path root = dir.path() / "blocked";
    test::write_text(root / "not-a-folder", "a file where the save folder should be");
    json on = settings;
    on["CRASH_BUFFER_ENABLED"] = true;
    {
        CaptureProgram run(root, xvfb.display(), on,
                           {{"LUDRA_TEST_DIALOG_AUTOANSWER", "realtime=ok:4"},
                            {"SAVE_DIRECTORY", (root / "not-a-folder" / "saves").string()}},
                           "first");
        run.ext().run_page(kCaptureChatUrl, "ready",
                           [] { return std::optional<json>(capture_page_event(test::make_conversation_messages(4))); });
        ASSERT_EQ(run.ext().post("widget_toggle_realtime"), 202);
        ASSERT_TRUE(run.wait_for_output("will be offered for saving at the next start", 60s)) << run.output();
        run.ext().stop_page();
        auto files = buffers(root);
        ASSERT_EQ(files.size(), 1u) << run.output();
        BufferManager m("claude", buffer_dir(root), false, std::nullopt, std::nullopt);
        EXPECT_EQ(m.restore(files[0]).messages.size(), 4u);
        // The error box waits for a person: the program is ended instead.
        run.program().kill();
        run.program().wait(test::kProgramEndWait);
    }
    CaptureProgram next(root, xvfb.display(), on, {{"LUDRA_TEST_DIALOG_AUTOANSWER", "recovery=ok"}}, "second");
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves(root)).size() == 1; }, 60s)) << next.output();
    const std::string text = test::read_text(test::files_under(saves(root))[0]);
    EXPECT_NE(text.find("Answer 3"), std::string::npos);
    EXPECT_TRUE(test::wait_until([&] { return buffers(root).empty(); }, 10s)) << "saved, so purged";
}

}  // namespace
}  // namespace ludra
