// SPDX-License-Identifier: MIT
// Scroll capture end to end in process: the stand-in extension answers
// "get_dom_messages" over loopback with the screen the user is looking at, the
// real window collects the screens (offscreen, short intervals), and the
// merged conversation is saved.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/save/scroll_snap.hpp"
#include "core/i18n/i18n.hpp"
#include "tests/save/capture_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace ludra {
namespace {
using json = nlohmann::json;

const ScrollSnapWindowOptions kQuickScroll{50, 250, 200};

// A page that renders only a few messages at a time: each request shows the
// next screen of `screens`, then the last one again.
std::function<std::optional<json>()> scrolling_page(std::vector<json> screens, std::atomic<int>* served) {
    return [screens, served]() -> std::optional<json> {
        int i = (*served)++;
        const json& shown = screens[std::min<std::size_t>(i, screens.size() - 1)];
        return test::page_event(json{{"messages", shown}, {"scrollTop", 100 * i}, {"scrollHeight", 4000}, {"clientHeight", 800}});
    };
}

// Screens of `size` messages overlapping by one, top to bottom.
std::vector<json> screens_of(const json& conversation, int size) {
    std::vector<json> out;
    for (std::size_t begin = 0;; begin += size - 1) {
        json s = json::array();
        for (std::size_t i = begin; i < std::min(conversation.size(), begin + size); ++i) s.push_back(conversation[i]);
        out.push_back(s);
        if (begin + size >= conversation.size()) break;
    }
    return out;
}

// Stops the stand-in's page at the end of a scope, before what it reads goes away.
struct StopPage {
    test::TestExtension& extension;
    ~StopPage() { extension.stop_page(); }
};

class ScrollSnapCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { reset_dialog_test_seam(); }
    void TearDown() override { reset_dialog_test_seam(); }
    test::CaptureWorld w;
};

TEST_F(ScrollSnapCaptureTest, GathersTheWholeConversationScrollingEitherWay) {
    const json conversation = test::make_conversation_messages(12);
    for (bool upward : {false, true}) {
        SCOPED_TRACE(upward ? "upward" : "downward");
        auto screens = screens_of(conversation, 4);
        if (upward) std::reverse(screens.begin(), screens.end());
        std::atomic<int> served{0};
        StopPage stop{*w.extension};
        w.extension->set_dom_batch_source(scrolling_page(screens, &served));
        w.extension->run_page(test::kChatUrl, "ready", nullptr);
        set_next_dialog_answer("scroll_snap", DialogAnswer{"ok", std::to_string(conversation.size()), 0});
        BridgeSaveSession session;
        ASSERT_EQ(acquire_scroll_snap_snapshot_impl(session, w.bridge, merge_scroll_snap_batches, kQuickScroll),
                  AcquireResult::Obtained);
        w.extension->stop_page();
        ASSERT_TRUE(session.snapshot_payload);
        const SnapshotPayload& snap = *session.snapshot_payload;
        ASSERT_EQ(snap.messages.size(), conversation.size());
        for (std::size_t i = 0; i < conversation.size(); ++i)
            EXPECT_EQ(snap.messages[i].text, conversation[i]["text"].get<std::string>()) << i;
        EXPECT_EQ(snap.url, test::kChatUrl);
        EXPECT_EQ(snap.title, "Sorting algorithms");
        ASSERT_TRUE(snap.debug);
        EXPECT_EQ((*snap.debug)["captureSource"], "scroll_snap");
        EXPECT_EQ(snap.raw_event.event, "scroll_snap");
        EXPECT_FALSE(snap.received_at.empty());
        EXPECT_GE(w.commands_named("get_dom_messages").size(), screens.size());
    }
}

TEST_F(ScrollSnapCaptureTest, ScreensThatArriveTogetherAreAllKept) {
    // A page that answers each request with two screens (the user scrolled
    // on while it answered): both arrive before the next collection, and
    // neither may be lost.
    const json conversation = test::make_conversation_messages(12);
    const auto screens = screens_of(conversation, 3);
    std::atomic<int> served{0};
    StopPage stop{*w.extension};
    auto one_screen = scrolling_page(screens, &served);
    w.extension->set_dom_batch_source([&]() -> std::optional<json> { return json::array({*one_screen(), *one_screen()}); });
    w.extension->run_page(test::kChatUrl, "ready", nullptr);
    set_next_dialog_answer("scroll_snap", DialogAnswer{"ok", std::to_string(conversation.size()), 0});
    BridgeSaveSession session;
    ASSERT_EQ(acquire_scroll_snap_snapshot_impl(session, w.bridge, merge_scroll_snap_batches, kQuickScroll),
              AcquireResult::Obtained);
    w.extension->stop_page();
    ASSERT_TRUE(session.snapshot_payload);
    const auto& got = session.snapshot_payload->messages;
    ASSERT_EQ(got.size(), conversation.size());
    for (std::size_t i = 0; i < conversation.size(); ++i)
        EXPECT_EQ(got[i].text, conversation[i]["text"].get<std::string>()) << i;
}

TEST_F(ScrollSnapCaptureTest, SaveWritesTheMergedConversation) {
    const json conversation = test::make_conversation_messages(9);
    auto screens = screens_of(conversation, 3);
    std::reverse(screens.begin(), screens.end());
    std::atomic<int> served{0};
    StopPage stop{*w.extension};
    w.extension->set_dom_batch_source(scrolling_page(screens, &served));
    w.extension->run_page(test::kChatUrl, "ready", nullptr);
    w.spec.capture.scroll_snap = [](BridgeSaveSession& s, const BridgeContext& b) {
        return acquire_scroll_snap_snapshot_impl(s, b, merge_scroll_snap_batches, kQuickScroll);
    };
    set_next_dialog_answer("scroll_snap", DialogAnswer{"ok", "9", 0});
    ASSERT_TRUE(save_once_impl(w.bridge, w.save, w.spec.capture, SaveMode::ScrollSnap, nullptr));
    auto md = w.files_in("md");
    ASSERT_EQ(md.size(), 1u);
    const std::string text = test::read_text(md[0]);
    std::size_t last = 0;
    for (const auto& m : conversation) {
        // Every message, in the conversation's order.
        const std::string head = m["text"].get<std::string>().substr(0, m["text"].get<std::string>().find(':'));
        auto at = text.find(head, last);
        ASSERT_NE(at, std::string::npos) << head;
        last = at;
    }
}

// Save is pressed as soon as two screens are in, before the window's next
// collection: the screen the user ended on comes from a last request. A page
// that no longer answers leaves it out, and the notice says so.
TEST_F(ScrollSnapCaptureTest, SaveTakesTheScreenTheUserEndedOnOrSaysItMayBeMissing) {
    const json conversation = test::make_conversation_messages(7);
    // Top to bottom S0 = 0..2, S1 = 2..4, S2 = 4..6; the user scrolls down.
    const auto screens = screens_of(conversation, 3);
    ASSERT_EQ(screens.size(), 3u);
    // The window collects first after 1 s (the first screen is in by then,
    // also on a busy machine), then only every 2 s: Save comes between
    // collections.
    const ScrollSnapWindowOptions slow_collects{50, 1000, 2000};
    struct Case {
        const char* name;
        bool page_answers_at_save;
        std::size_t saved;
    };
    for (const Case& c : {Case{"page answers", true, 7}, Case{"page quiet", false, 5}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> served{0};
        StopPage stop{*w.extension};
        auto page = scrolling_page(screens, &served);
        w.extension->set_dom_batch_source([&, page]() -> std::optional<json> {
            // The quiet page answers the first two requests only.
            if (!c.page_answers_at_save && served.load() >= 2) return std::nullopt;
            return page();
        });
        w.extension->run_page(test::kChatUrl, "ready", nullptr);
        set_next_dialog_answer("scroll_snap", DialogAnswer{"ok", "5", 0});
        BridgeSaveSession session;
        ASSERT_EQ(acquire_scroll_snap_snapshot_impl(session, w.bridge, merge_scroll_snap_batches, slow_collects),
                  AcquireResult::Obtained);
        w.extension->stop_page();
        ASSERT_TRUE(session.snapshot_payload);
        const auto& got = session.snapshot_payload->messages;
        ASSERT_EQ(got.size(), c.saved);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].text, conversation[i]["text"].get<std::string>()) << i;
        EXPECT_EQ(session.completion_note, c.page_answers_at_save ? "" : t("capture.last_seconds_missing"));
    }
}

TEST_F(ScrollSnapCaptureTest, NothingOnScreenOrCancelSavesNothing) {
    struct Case {
        const char* name;
        json screen;
        DialogAnswer answer;
    };
    const Case cases[] = {
        {"empty screens, closed", json::array(), DialogAnswer{"close", std::nullopt, 700}},
        {"messages, cancelled", test::make_conversation_messages(2), DialogAnswer{"cancel", std::nullopt, 700}},
    };
    for (const auto& c : cases) {
        std::atomic<int> served{0};
        StopPage stop{*w.extension};
        w.extension->set_dom_batch_source(scrolling_page({c.screen}, &served));
        w.extension->run_page(test::kChatUrl, "ready", nullptr);
        set_next_dialog_answer("scroll_snap", c.answer);
        BridgeSaveSession session;
        EXPECT_EQ(acquire_scroll_snap_snapshot_impl(session, w.bridge, merge_scroll_snap_batches, kQuickScroll),
                  AcquireResult::NothingToSave)
            << c.name;
        EXPECT_FALSE(session.snapshot_payload) << c.name;
        EXPECT_GE(served.load(), 1) << c.name << ": the page was asked";
        w.extension->stop_page();
    }
    EXPECT_TRUE(w.files_in("md").empty());
}

// A screen that records what the save road told the user.
class TellingScrollUi : public UiOperations {
public:
    explicit TellingScrollUi(bool screen) : screen_(screen) {}
    void show_message(MessageKind, const std::string&, const std::string& message) override { told.push_back(message); }
    bool can_show_capture_windows() override { return screen_; }
    ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>&,
                                             const std::function<std::optional<MessageList>()>&,
                                             const ScrollSnapWindowOptions&) override {
        ++windows;
        return {};
    }
    std::vector<std::string> told;
    int windows = 0;
    bool screen_;
};

TEST_F(ScrollSnapCaptureTest, RefusedOutsideExtensionModeAndWithoutAScreen) {
    struct Case {
        const char* name;
        bool external;
        bool screen;
        const char* told;
    };
    const Case cases[] = {
        {"not in extension mode", false, true, "Scroll & Snap is available only in extension mode."},
        {"no screen", true, false, "Realtime Capture and Scroll & Snap need a screen"},
    };
    for (const auto& c : cases) {
        TellingScrollUi ui(c.screen);
        BridgeContext bridge = w.bridge;
        bridge.ui = &ui;
        bridge.external_extension_mode = c.external;
        BridgeSaveSession session;
        EXPECT_EQ(acquire_scroll_snap_snapshot_impl(session, bridge, merge_scroll_snap_batches, kQuickScroll),
                  AcquireResult::Told)
            << c.name;
        ASSERT_EQ(ui.told.size(), 1u) << c.name;
        EXPECT_NE(ui.told[0].find(c.told), std::string::npos) << ui.told[0];
        EXPECT_EQ(ui.windows, 0) << c.name;
    }
    EXPECT_TRUE(w.commands_named("get_dom_messages").empty());
}

}  // namespace
}  // namespace ludra
