// SPDX-License-Identifier: MIT
// The windows around a running save: the saving indicator's timing and
// failure path, the save-pending wait, the completion notice and the PDF
// warning.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/dialogs/save_notices.hpp"
#include "core/dialogs/save_progress.hpp"
#include "core/i18n/i18n.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <thread>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Measures the windows around a save against the clock: the saving indicator, the wait for a
// conversation, the closing notice, and then the PDF warning by its text. action() and save_open()
// build the events that a test's drain function hands to the wait, and the fixture's hook collects
// the names of windows that were shown. Lower time limits sit slightly under the nominal value and
// upper ones leave wide room, so a busy machine does not fail a test. The indicator and the notice
// store their position under one shared key, save_progress_popup.
ReceiverEvent action(const std::string& name, nlohmann::json posted = nlohmann::json::object()) {
    ReceiverEvent e;
    e.event = name;
    // The name is stored in the event and in its payload, replacing an "event" key the caller may
    // have passed.
    posted["event"] = name;
    e.payload = std::make_shared<const nlohmann::json>(posted);
    return e;
}

ReceiverEvent save_open() {
    nlohmann::json snap = {{"url", "https://claude.ai/chat/1"},
                           {"title", "T"},
                           {"messages", nlohmann::json::array({{{"role", "user"}, {"text", "hi"}}})}};
    // The conversation sits under payload, then snapshot, inside the posted body; a wait that ends
    // with Open hands back this inner object, which is where a test finds the title "T".
    return action("widget_save_open", {{"source", {{"url", "https://claude.ai/chat/1"}}}, {"payload", {{"snapshot", snap}}}});
}

class SaveProgressTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    std::vector<std::string> shown;  // dialogs that became visible
    void SetUp() override {
        reset_dialog_test_seam();
        // A test that sets its own hook replaces this one and has to add to shown itself.
        set_dialog_shown_hook([this](const std::string& name, QWidget*) { shown.push_back(name); });
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1280, 720), QRect(0, 0, 1280, 690), QSize(1280, 720)});
    }
    void TearDown() override {
        reset_dialog_test_seam();
        // The poll context holds lambdas that refer to a test's locals, so it must not outlive the
        // test.
        clear_widget_poll_context();
        set_screen_metrics_override(std::nullopt);
    }
};

TEST_F(SaveProgressTest, QuickStepShowsNoWindow) {
    QElapsedTimer clock;
    clock.start();
    int result = 0;
    run_with_saving_dialog([&] {
        std::this_thread::sleep_for(20ms);  // well within the 250 ms before the window shows
        result = 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(shown.empty());
    EXPECT_LT(clock.elapsed(), 1000) << "no wait beyond the step itself";
}

TEST_F(SaveProgressTest, SlowStepShowsTheSpinnerForAtLeastHalfASecond) {
    QElapsedTimer clock;
    clock.start();
    std::string thread_name;
    run_with_saving_dialog([&] {
        // Sixteen bytes is the Linux limit for a thread name with its closing zero. The name is
        // read inside the step, which shows that the step runs on a thread of its own.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        // Well past the 250 ms after which the window shows, even on a busy
        // machine; and ends before the window's 500 ms are over.
        std::this_thread::sleep_for(600ms);
    });
    EXPECT_EQ(shown, std::vector<std::string>{"saving_dialog"});
    // The step ends at 600 ms and the window could close then; staying until 250 + 500 = 750 ms
    // proves the minimum time, with 10 ms left for timer rounding.
    EXPECT_GE(clock.elapsed(), 740) << "shown at about 250 ms, kept at least 500 ms";
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(thread_name, "ludra-save");
    EXPECT_TRUE(get_window_geometry("save_progress_popup")) << "closing stores the position";
}

TEST_F(SaveProgressTest, FailureReachesTheCallerAfterTheWindowClosed) {
    SavingDialogOptions o;
    // The window shows at 50 ms and its minimum ends at 150 ms, both before the step throws at 600
    // ms.
    o.delay_ms = 50;
    o.min_visible_ms = 100;
    try {
        run_with_saving_dialog([] {
            std::this_thread::sleep_for(600ms);  // the window shows after 50 ms
            throw std::runtime_error("disk full");
        }, o);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
        EXPECT_EQ(test::find_top_level(QStringLiteral("saving_dialog")), nullptr);
    }
    // Without this, the check for a closed window would also pass if none had been shown.
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(SaveProgressTest, PendingConversationAlreadyTakenNeverShowsTheWindow) {
    int drains = 0;
    // The conversation is looked for in the actions given at the start, even behind another click,
    // so the drain function is not called at all.
    auto r = show_save_pending_dialog([&] { ++drains; return std::vector<ReceiverEvent>{}; },
                                      {action("widget_settings"), save_open(), action("widget_toggle_topmost")});
    EXPECT_EQ(r.outcome, SavePendingOutcome::Open);
    ASSERT_TRUE(r.snapshot);
    EXPECT_EQ((*r.snapshot)["title"], "T");
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(drains, 0);
}

TEST_F(SaveProgressTest, PendingWaitHandlesPinTogglesAndDropsOtherClicks) {
    int toggles = 0, lifts = 0;
    WidgetPollContext ctx;
    ctx.toggle_topmost = [&] { ++toggles; };
    ctx.lift_all = [&] { ++lifts; };
    set_widget_poll_context(ctx);
    std::vector<std::vector<ReceiverEvent>> batches = {
        {action("widget_toggle_topmost")}, {action("widget_settings")}, {}, {save_open()}};
    std::size_t i = 0;
    QElapsedTimer clock;
    clock.start();
    // The numbers are the limit, the show delay and the minimum time on screen, in milliseconds.
    // The delay of 5000 leaves room for all four batches before a window would appear.
    auto r = show_save_pending_dialog([&] { return i < batches.size() ? batches[i++] : std::vector<ReceiverEvent>{}; },
                                      {}, 300000, 5000, 300);
    EXPECT_EQ(r.outcome, SavePendingOutcome::Open);
    EXPECT_EQ(toggles, 1) << "the wait goes on after a pin toggle";
    EXPECT_EQ(lifts, 1) << "a settings click only lifts the dialogs";
    EXPECT_TRUE(shown.empty()) << "delivered before the show delay: no window";
}

TEST_F(SaveProgressTest, PendingConversationAfterTheWindowShowedWaitsTheMinimumTime) {
    QElapsedTimer clock;
    clock.start();
    qint64 shown_at = -1;
    set_dialog_shown_hook([&](const std::string& name, QWidget*) {
        shown.push_back(name);
        shown_at = clock.elapsed();
    });
    qint64 delivered_at = -1;
    auto r = show_save_pending_dialog([&]() -> std::vector<ReceiverEvent> {
        // At the first look after the window showed (after 250 ms).
        if (shown_at >= 0 && delivered_at < 0) {
            delivered_at = clock.elapsed();
            return {save_open()};
        }
        return {};
    }, {}, 300000, 250, 300);
    EXPECT_EQ(r.outcome, SavePendingOutcome::Open);
    EXPECT_EQ(shown, std::vector<std::string>{"save_pending_dialog"});
    EXPECT_GE(shown_at, 240);
    EXPECT_GE(clock.elapsed() - shown_at, 290) << "300 ms on screen although the conversation came at once";
    EXPECT_LT(clock.elapsed() - delivered_at, 1000);
}

TEST_F(SaveProgressTest, PendingWaitEndsWithTimeoutOrError) {
    // The limit of 200 ms ends before the show delay of 250 ms, so the wait times out without a
    // window.
    auto timeout = show_save_pending_dialog([] { return std::vector<ReceiverEvent>{}; }, {}, 200, 250, 300);
    EXPECT_EQ(timeout.outcome, SavePendingOutcome::Timeout);
    EXPECT_FALSE(timeout.snapshot);
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(get_window_geometry("save_progress_popup")) << "never visible: position not stored";
    const std::string long_reason(1000, 'x');
    // An exception from the drain function becomes the Error outcome and does not reach the
    // caller; its text of 1000 characters is cut to 600.
    auto error = show_save_pending_dialog([&]() -> std::vector<ReceiverEvent> { throw std::runtime_error(long_reason); },
                                          {}, 300000, 250, 300);
    EXPECT_EQ(error.outcome, SavePendingOutcome::Error);
    EXPECT_EQ(error.reason.size(), 600u);
}

TEST_F(SaveProgressTest, PendingWaitEndsAtOnceWhenTheExtensionReportsAFailedSave) {
    struct Case {
        const char* name;
        nlohmann::json payload;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"refused as too large", {{"reason", "payload_too_large"}, {"status", 413}}, "payload_too_large (413)"},
        {"unreachable, no status", {{"reason", "receiver_unavailable"}}, "receiver_unavailable"},
        {"no payload at all", nullptr, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The drain function below waits for shown to fill, so a name left from the case before
        // would make it answer before this window appears.
        shown.clear();
        nlohmann::json posted = nlohmann::json::object();
        // For the null case the key is left out altogether, not posted as null; the reason then
        // reads "unknown".
        if (!c.payload.is_null()) posted["payload"] = c.payload;
        QElapsedTimer clock;
        clock.start();
        // Arrives after the window showed (after 100 ms), long before the limit.
        auto r = show_save_pending_dialog([&]() -> std::vector<ReceiverEvent> {
            if (!shown.empty()) return {action("widget_save_failed", posted)};
            return {};
        }, {}, 300000, 100, 300);
        EXPECT_EQ(r.outcome, SavePendingOutcome::Failed);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_FALSE(r.snapshot);
        EXPECT_LT(clock.elapsed(), 2000) << "no waiting out the limit";
        EXPECT_EQ(shown, std::vector<std::string>{"save_pending_dialog"});
    }
    // Already among the actions taken with the announcement.
    auto r = show_save_pending_dialog([] { return std::vector<ReceiverEvent>{}; }, {action("widget_save_failed")});
    EXPECT_EQ(r.outcome, SavePendingOutcome::Failed);
}

TEST_F(SaveProgressTest, PendingWaitCanAlwaysBeClosed) {
    QElapsedTimer clock;
    clock.start();
    bool asked = false;
    auto r = show_save_pending_dialog([&]() -> std::vector<ReceiverEvent> {
        if (!asked && !shown.empty()) {  // the window showed (after 100 ms)
            asked = true;
            QWidget* w = test::find_top_level(QStringLiteral("save_pending_dialog"));
            EXPECT_NE(w, nullptr);
            // Closed from the event loop and not here, because the dialog is still in the middle
            // of its call to this function. asked keeps it to one close.
            if (w) QTimer::singleShot(0, w, [w] { w->close(); });
        }
        return {};
    }, {}, 300000, 100, 300);
    EXPECT_EQ(r.outcome, SavePendingOutcome::Cancelled);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(SaveProgressTest, NoticeClosesItselfAndRemembersWhereItWasDragged) {
    QElapsedTimer clock;
    clock.start();
    set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
        shown.push_back(name);
        // Stands in for a drag. The point lies well inside the screen set in SetUp(), so no
        // clamping can blur the comparison.
        QTimer::singleShot(300, w, [w] { w->move(123, 234); });
    });
    SaveNoticeOptions o;
    o.browser_alive = [] { return true; };
    show_save_complete_notice(o);
    EXPECT_EQ(shown, std::vector<std::string>{"save_complete_notice"});
    EXPECT_GE(clock.elapsed(), 1950);
    EXPECT_LT(clock.elapsed(), 5000);
    auto g = parse_geometry(get_window_geometry("save_progress_popup").value_or(""));
    ASSERT_TRUE(g);
    EXPECT_EQ(QPoint(g->x, g->y), QPoint(123, 234));
}

TEST_F(SaveProgressTest, NoticeClosesAtOnceWhenTheBrowserGoesWithoutStoring) {
    bool alive = true;
    // The flag turns false 100 ms after showing, and closing has to follow before the usual 2 s.
    set_dialog_shown_hook([&](const std::string&, QWidget* w) { QTimer::singleShot(100, w, [&] { alive = false; }); });
    SaveNoticeOptions o;
    o.browser_alive = [&] { return alive; };
    QElapsedTimer clock;
    clock.start();
    show_save_complete_notice(o);
    EXPECT_LT(clock.elapsed(), 1800) << "well before the 2 s close";
    EXPECT_FALSE(get_window_geometry("save_progress_popup"));
}

// A notice with a note (the capture's last seconds may be missing) shows it
// under the usual text and stays its longer time even when the browser has
// gone: it may be the last thing the program says.
TEST_F(SaveProgressTest, NoticeWithANoteShowsItAndOutlastsTheBrowser) {
    QString text, note;
    // The labels are read while the window exists. A label that is not found leaves its text
    // empty, and the comparison after the call then fails.
    set_dialog_shown_hook([&](const std::string&, QWidget* w) {
        if (auto* l = w->findChild<QLabel*>(QStringLiteral("notice_label"))) text = l->text();
        if (auto* l = w->findChild<QLabel*>(QStringLiteral("note_label"))) note = l->text();
        if (auto dir = std::getenv("LUDRA_SCREENSHOT_DIR"))
            QTimer::singleShot(300, w, [w, d = std::string(dir)] { w->grab().save(QString::fromStdString(d + "/save_notice_note.png")); });
    });
    SaveNoticeOptions o;
    o.browser_alive = [] { return false; };
    o.note = t("capture.last_seconds_missing");
    o.note_close_after_ms = 1500;
    QElapsedTimer clock;
    clock.start();
    show_save_complete_notice(o);
    EXPECT_GE(clock.elapsed(), 1450) << "the browser's going does not close it";
    // Compared with t() and not with fixed words, as this fixture sets no language.
    EXPECT_EQ(text.toStdString(), t("continue.saved_notice"));
    EXPECT_EQ(note.toStdString(), o.note);
}

TEST_F(SaveProgressTest, PdfWarningNamesThePackagesInOneBox) {
    std::vector<std::string> boxes;
    set_message_box_observer([&](const std::string& kind, const std::string&, const std::string& message) {
        boxes.push_back(kind + ": " + message);
    });
    set_next_message_box_answer(false);
    show_pdf_dependency_warning();
    // The observer refers to the local boxes and TearDown() does not unset it, so the test does
    // this itself.
    set_message_box_observer(nullptr);
    ASSERT_EQ(boxes.size(), 1u) << "nothing more follows the warning";
    // rfind() with position 0 looks at the start alone, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(boxes[0].rfind("warning: ", 0), 0u);
    EXPECT_NE(boxes[0].find("sudo apt install fonts-noto-core fonts-noto-cjk"), std::string::npos) << boxes[0];
    EXPECT_EQ(boxes[0].find("?"), std::string::npos) << "no question without an installer: " << boxes[0];
    EXPECT_EQ(pdf_dependency_text().rfind("PDF export requires PDF support.\n\nInstall", 0), 0u) << pdf_dependency_text();
}

}  // namespace
}  // namespace ludra
