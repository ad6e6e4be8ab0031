// SPDX-License-Identifier: MIT
// The capture modes in the real program on a private X server, driven by the
// stand-in extension over loopback and the dialog test seam: a streaming
// reply that leaves a small buffer whose newest state the next start saves,
// and a scroll capture whose last screen never came.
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

class CaptureE2eTest : public test::CaptureProgramTest {};

// A reply streams for a dozen polls, then the window is closed with its close
// box: the buffer never grew past a small multiple of the conversation, and
// the next start saves the conversation as it last was.
TEST_F(CaptureE2eTest, AStreamingReplyLeavesASmallBufferWhoseNewestStateTheNextStartSaves) {
    const fs::path root = dir.path() / "streaming";
    json on = settings;
    on["CRASH_BUFFER_ENABLED"] = true;
    // Forty long messages; the last one grows with each snapshot, 12 times.
    json conversation = test::make_conversation_messages(40);
    for (auto& m : conversation) m["text"] = m["text"].get<std::string>() + "\n\n" + std::string(3000, 'w');
    std::mutex mutex;
    int growth = 0;
    auto snapshot = [&]() -> std::optional<json> {
        std::lock_guard lock(mutex);
        if (growth < 12) {
            ++growth;
            conversation.back()["text"] =
                conversation.back()["text"].get<std::string>() + " streamed part " + std::to_string(growth);
        }
        return capture_page_event(conversation);
    };
    std::size_t conversation_bytes = 0, largest_buffer = 0;
    {
        CaptureProgram run(
            root, xvfb.display(), on,
            {{"LUDRA_TEST_DIALOG_AUTOANSWER", "realtime=close"}, {"LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS", "18000"}},
            "first");
        run.ext().run_page(kCaptureChatUrl, "ready", snapshot);
        ASSERT_EQ(run.ext().post("widget_toggle_realtime"), 202);
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& f : buffers(root)) {
                    std::error_code ec;
                    largest_buffer = std::max<std::size_t>(largest_buffer, fs::file_size(f, ec));
                }
                return run.output().find("its buffer stays for recovery") != std::string::npos;
            },
            60s))
            << run.output();
        run.ext().stop_page();
        std::lock_guard lock(mutex);
        EXPECT_EQ(growth, 12) << "the reply streamed to its end during the capture";
        for (const auto& m : conversation) conversation_bytes += m["text"].get<std::string>().size();
    }
    std::printf("largest buffer %zu bytes for a conversation of %zu bytes of text (%.2fx)\n", largest_buffer,
                conversation_bytes, double(largest_buffer) / double(conversation_bytes));
    EXPECT_GT(largest_buffer, conversation_bytes);
    EXPECT_LT(largest_buffer, 3 * conversation_bytes) << "a dozen polls never pile up a dozen copies";

    CaptureProgram next(root, xvfb.display(), on, {{"LUDRA_TEST_DIALOG_AUTOANSWER", "recovery=ok"}}, "second");
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves(root)).size() == 1; }, 60s)) << next.output();
    const std::string text = test::read_text(test::files_under(saves(root))[0]);
    EXPECT_NE(text.find("streamed part 12"), std::string::npos) << "the newest state";
    EXPECT_NE(text.find("Question 0"), std::string::npos);
}

// A scroll capture whose page stops answering after two screens: Save (once
// five messages are in) saves those five, and the notice says that the last
// seconds may be missing.
TEST_F(CaptureE2eTest, ScrollSnapWhoseLastScreenNeverCameSavesTheCollectedScreens) {
    const fs::path root = dir.path() / "scroll";
    CaptureProgram run(root, xvfb.display(), settings, {{"LUDRA_TEST_DIALOG_AUTOANSWER", "scroll_snap=ok:5"}},
                       "program");
    const json conversation = test::make_conversation_messages(7);
    std::atomic<int> served{0};
    run.ext().set_dom_batch_source([&]() -> std::optional<json> {
        const int i = served++;
        if (i >= 2) return std::nullopt;  // the page goes quiet
        json screen = json::array();
        for (int k = 2 * i; k < 2 * i + 3; ++k) screen.push_back(conversation[static_cast<std::size_t>(k)]);
        return json{
            {"source", {{"url", kCaptureChatUrl}, {"title", "Captured chat"}}},
            {"payload", {{"messages", screen}, {"scrollTop", 0}, {"scrollHeight", 4000}, {"clientHeight", 800}}}};
    });
    run.ext().run_page(kCaptureChatUrl, "ready", nullptr);
    ASSERT_EQ(run.ext().post("widget_scroll_snap"), 202);
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves(root)).size() == 1; }, 60s)) << run.output();
    const std::string text = test::read_text(test::files_under(saves(root))[0]);
    for (const char* part : {"Question 0", "Answer 1", "Question 2", "Answer 3", "Question 4"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_TRUE(run.wait_for_output("Save notice shows a note", 20s)) << run.output();
    EXPECT_NE(run.output().find("no answer for the last screen"), std::string::npos);
}

}  // namespace
}  // namespace ludra
