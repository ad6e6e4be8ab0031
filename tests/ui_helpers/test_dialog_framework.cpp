// SPDX-License-Identifier: MIT
// The common footing of every dialog: the registry and keep-on-top setting,
// widget actions during a modal wait, timers bound to a dialog, drag-to-move
// and the boolean preference read.
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/drag_move.hpp"
#include "core/base/logger.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <deque>
#include <memory>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// Drives the shared dialog helpers with real Qt windows and a scripted queue of widget actions.
// The fixture installs a poll context whose drain callback hands out one queued batch per call and
// whose other callbacks count what reached them. A test pushes a batch, starts a poll on a dialog
// and pumps events until the effect shows. The timer, drag and preference tests need no queue and
// call their helpers directly. The poll context is shared state, so it is set before each test and
// cleared after it.
ReceiverEvent action(const std::string& name) {
    ReceiverEvent e;
    e.event = name;
    return e;
}

class FrameworkTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    std::deque<std::vector<ReceiverEvent>> queue;  // one batch per drain
    std::vector<std::string> handled;
    int lifts = 0;

    void SetUp() override {
        WidgetPollContext ctx;
        // An empty queue must answer with an empty batch, because a running poll keeps draining
        // and front() on an empty deque is undefined.
        ctx.drain = [this] {
            if (queue.empty()) return std::vector<ReceiverEvent>{};
            auto batch = queue.front();
            queue.pop_front();
            return batch;
        };
        // Stores the opposite of the current setting first, then passes the same value to the open
        // windows, so setting and windows cannot disagree.
        ctx.toggle_topmost = [this] {
            handled.push_back("toggle");
            const bool next = !get_dialog_topmost();
            apply_setting("DIALOG_TOPMOST", J(next));
            apply_topmost_to_all(next);
        };
        ctx.lift_all = [this] {
            ++lifts;
            lift_all_dialog_roots();
        };
        set_widget_poll_context(std::move(ctx));
    }
    // The callbacks capture this fixture, so they must be gone before it is destroyed.
    void TearDown() override { clear_widget_poll_context(); }
};

std::unique_ptr<QDialog> shown_dialog(QWidget* parent = nullptr) {
    auto d = std::make_unique<QDialog>(parent);
    d->resize(200, 100);
    prepare_dialog_window(d.get(), {QStringLiteral("T"), false, {}});
    d->show();
    return d;
}

TEST_F(FrameworkTest, PinToggleDuringAModalWaitFlipsTheSettingAndTheOpenDialogs) {
    apply_setting("DIALOG_TOPMOST", J(true));
    auto parent = shown_dialog();
    // Declared after its parent and so destroyed first. In the other order the parent would delete
    // the child and the unique_ptr would delete it again.
    auto child = shown_dialog(parent.get());
    ASSERT_TRUE(window_is_topmost(parent.get()));
    ASSERT_TRUE(is_child_dialog(child.get()));
    auto poll = start_dialog_widget_poll(parent.get(), 20);
    queue.push_back({action("widget_toggle_topmost")});
    ASSERT_TRUE(test::pump_until([&] { return !handled.empty(); }, 2000));
    EXPECT_EQ(setting_bool("DIALOG_TOPMOST"), std::optional<bool>(false));
    EXPECT_FALSE(window_is_topmost(parent.get()));
    EXPECT_FALSE(window_is_topmost(child.get()));
    // Asks Qt's native window as well as the helper. The handle exists because show() has already
    // created it.
    EXPECT_FALSE(parent->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint)) << "native window changed in place";
    stop_dialog_widget_poll(poll);
}

TEST_F(FrameworkTest, OtherActionsOnlyLiftTheDialogsAndAreDropped) {
    auto d = shown_dialog();
    auto poll = start_dialog_widget_poll(d.get(), 20);
    // The toggle stands between two other actions: the first and third each lift the dialogs,
    // giving two lifts, and the toggle adds none. Reaching it also shows that a dropped action
    // does not end the batch.
    queue.push_back({action("widget_save_open"), action("widget_toggle_topmost"), action("widget_settings")});
    ASSERT_TRUE(test::pump_until([&] { return lifts == 2; }, 2000));
    EXPECT_EQ(handled, (std::vector<std::string>{"toggle"})) << "both actions of one drain, in order";
    stop_dialog_widget_poll(poll);
    // Pushed after the stop, so a poll that still ran would make handled grow to two entries.
    queue.push_back({action("widget_toggle_topmost")});
    test::pump_events(100);
    EXPECT_EQ(handled.size(), 1u) << "a stopped poll drains nothing";
    EXPECT_FALSE(dialog_poll_alive(poll));
}

TEST_F(FrameworkTest, PollStartedBeforeTheContextStartsDrainingOnceItIsSet) {
    clear_widget_poll_context();
    auto d = shown_dialog();
    auto poll = start_dialog_widget_poll(d.get(), 20);
    queue.push_back({action("widget_toggle_topmost")});
    test::pump_events(100);
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(dialog_poll_alive(poll));
    // Installs the context again by hand. The batch pushed above is still queued, since nothing
    // could drain it without a context.
    SetUp();
    ASSERT_TRUE(test::pump_until([&] { return !handled.empty(); }, 2000));
    stop_dialog_widget_poll(poll);
}

TEST_F(FrameworkTest, NewDialogShowsInFrontAndFollowsTheSettingFiftyMsLater) {
    apply_setting("DIALOG_TOPMOST", J(false));
    auto d = shown_dialog();
    EXPECT_FALSE(window_is_topmost(d.get()));
    // Puts the dialog on top although the setting is off. The wait below then sees it fall back to
    // the setting.
    force_dialog_initial_front(d.get());
    EXPECT_TRUE(window_is_topmost(d.get()));
    ASSERT_TRUE(test::pump_until([&] { return !window_is_topmost(d.get()); }, 1000));
}

TEST_F(FrameworkTest, RegistryForgetsDestroyedWindows) {
    auto a = shown_dialog();
    auto b = shown_dialog();
    auto count = [] { return registered_dialog_roots().size(); };
    // Later counts are compared with this one, so windows registered elsewhere do not matter.
    const auto before = count();
    a.reset();
    EXPECT_EQ(count(), before - 1);
    // This window is still alive: leaving the registry by hand counts the same as being destroyed.
    unregister_dialog_root(b.get());
    EXPECT_EQ(count(), before - 2);
    apply_topmost_to_all(true);  // nothing left to touch, nothing breaks
}

TEST_F(FrameworkTest, TimersAreCancelledAndDieWithTheirDialog) {
    auto d = shown_dialog();
    int fired = 0;
    DialogAfterJobs jobs(d.get());
    // Two jobs fall due together and only this one is cancelled, so the counter must end at one,
    // not zero or two.
    auto one = jobs.after(10, [&] { ++fired; });
    jobs.after(10, [&] { ++fired; });
    jobs.cancel(one);
    // An empty job id is accepted and cancels nothing.
    jobs.cancel(std::nullopt);
    test::pump_events(60);
    EXPECT_EQ(fired, 1);
    jobs.after(30, [&] { ++fired; });
    jobs.after(30, [&] { throw std::runtime_error("must not run"); });
    d.reset();  // the window goes first: its timers never fire
    test::pump_events(80);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(jobs.after(1, [] {})) << "nothing is scheduled on a destroyed window";
    bool ran = false;
    EXPECT_FALSE(jobs.after_idle([&] { ran = true; }));
    // Checked without pumping events, so the work must have run inside the after_idle call itself.
    EXPECT_TRUE(ran) << "idle work that cannot be scheduled runs at once";
}

TEST_F(FrameworkTest, FailingCallbackIsSwallowed) {
    auto d = shown_dialog();
    DialogAfterJobs jobs(d.get());
    bool after = false;
    // The failing job is due before the good one, so the good one running proves that the
    // exception did not stop later timers. The pending count of zero shows that the failed job was
    // removed too.
    jobs.after(5, [] { throw std::runtime_error("boom"); });
    jobs.after(15, [&] { after = true; });
    EXPECT_TRUE(test::pump_until([&] { return after; }, 1000));
    EXPECT_EQ(jobs.pending(), 0u);
}

// Sends a whole left-button drag straight to one widget. The move event names no changed button
// but holds the left one, and the release names the left one with none held, as Qt reports them.
// sendEvent returns after delivery, so a caller can check the position at once.
void press_move_release(QWidget* target, QPoint local_from, QPoint delta) {
    const QPoint g = target->mapToGlobal(local_from);
    QMouseEvent press(QEvent::MouseButtonPress, local_from, g, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent move(QEvent::MouseMove, local_from + delta, g + delta, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local_from + delta, g + delta, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST_F(FrameworkTest, DragMovesTheWindowFromItsBodyOnly) {
    auto d = std::make_unique<QDialog>();
    auto* layout = new QVBoxLayout(d.get());
    auto* body = new QLabel(QStringLiteral("body text"), d.get());
    auto* button = new QPushButton(QStringLiteral("OK"), d.get());
    layout->addWidget(body);
    layout->addWidget(button);
    enable_drag_move(d.get());
    d->move(100, 100);
    d->show();
    test::pump_events(20);
    struct Case {
        const char* name;
        QWidget* target;
        QPoint delta;
        QPoint expected;
    } cases[] = {
        {"button", button, {40, 0}, {100, 100}},
        {"two pixels", body, {1, 1}, {100, 100}},
        {"three pixels", body, {2, 1}, {102, 101}},
        {"window body", d.get(), {-30, 20}, {72, 121}},
    };
    // The cases share one window, so each starts where the last one ended. A move of 1+1 pixels is
    // too short, while 2+1 moves the window by the full distance to 102,101. The last case goes on
    // from there: 102-30 is 72 and 101+20 is 121.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        press_move_release(c.target, QPoint(5, 5), c.delta);
        EXPECT_EQ(d->pos(), c.expected);
    }
    EXPECT_FALSE(starts_window_drag(button));
    EXPECT_TRUE(starts_window_drag(body));
}

TEST_F(FrameworkTest, BooleanPreferenceReadsStoredThenEnvironment) {
    // A text the settings dialog would not write, but a hand-edited file may hold.
    test::write_text(settings_path(), J{{"TITLE_CONFIRM", " Yes "}}.dump());
    EXPECT_TRUE(get_bool_pref_settings("TITLE_CONFIRM"));
    update_settings(J{{"TITLE_CONFIRM", false}});
    // The environment says yes while the stored value says no, so the result shows which of them
    // is asked first.
    test::ScopedEnv env_on("TITLE_CONFIRM", std::string("1"));
    EXPECT_FALSE(get_bool_pref_settings("TITLE_CONFIRM")) << "a choice saved in this run wins";
    test::ScopedEnv unknown("LUDRA_NOT_A_SETTING", std::string(" On "));
    EXPECT_TRUE(get_bool_pref_settings("LUDRA_NOT_A_SETTING"));
    // Neither stored nor in the environment, so the default passed by the caller is returned.
    EXPECT_TRUE(get_bool_pref_settings("LUDRA_ALSO_MISSING", true));
}

}  // namespace
}  // namespace ludra
