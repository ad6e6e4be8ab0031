// SPDX-License-Identifier: MIT
#include "core/dialogs/save_progress.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/dialogs/dialog_test_seam.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "core/platform/platform.hpp"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>


namespace ludra {
namespace {
// Keeps the user informed while a save works or waits. run_with_saving_dialog() moves a step to a
// worker thread and polls its done flag from the window's timer, while show_save_pending_dialog()
// stays on the calling thread and polls a source of receiver events. Both share SpinnerWindow,
// whose jobs_ run the polling and whose close_storing() ends the wait. Both put off showing the
// window, so quick work passes without a flicker, and hold a visible one for a minimum time on
// normal completion. This constant is the polling interval of both.
constexpr int kCheckMs = 50;

// Title, body text and an indeterminate bar. Its close box does nothing
// unless an `on_close` is set.
class SpinnerWindow : public RecipeDialog {
public:
    SpinnerWindow(const std::string& title_key, const std::string& body_key, const char* object_name)
        : jobs_(this) {
        setObjectName(QString::fromLatin1(object_name));
        prepare_dialog_window(this, {QString::fromStdString(t(title_key)), false, dialogs_p::kProgressPopupGeometry});
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(20, 14, 20, 14);
        root->setSpacing(0);
        auto* body = new QLabel(QString::fromStdString(t(body_key)), this);
        body->setObjectName(QStringLiteral("body_label"));
        body->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        body->setContentsMargins(16, 8, 16, 8);
        root->addWidget(body);
        auto* bar = new QProgressBar(this);
        bar->setObjectName(QStringLiteral("progress_bar"));
        bar->setRange(0, 0);  // indeterminate: the style animates it
        bar->setTextVisible(false);
        bar->setMinimumWidth(260);
        // Follows the font but stays at least 10 pixels high: a font height of 20 gives 14, one of
        // 10 gives 9 and is raised to 10.
        bar->setFixedHeight(std::max(10, fontMetrics().height() / 2 + 4));
        root->addWidget(bar);
        fix_foregrounds_best_effort(this);
        layout()->activate();
        apply_floor_geometry(this, dialogs_p::kProgressPopupGeometry, 300, 140);
        setFixedSize(size());
        set_window_icon_now(this);
    }

    // The clock starts here and not in the constructor, because the minimum display time counts
    // from the moment the user could see the window.
    void show_in_front() {
        show();
        shown_.start();
        ever_visible_ = true;
        finish_dialog_show(this);
        notify_dialog_shown(objectName().toStdString(), this);
    }

    qint64 shown_ms() const { return ever_visible_ ? shown_.elapsed() : 0; }
    bool ever_visible() const { return ever_visible_; }

    // Safe to reach twice, as the second call returns at is_done(). Pending jobs go first so that
    // no poll runs on a finished window, and the geometry is stored only for a window that was
    // shown.
    void close_storing() {
        if (is_done()) return;
        jobs_.cancel_all();
        if (ever_visible_) store_window_geometry(this, dialogs_p::kProgressPopupGeometry);
        done(QDialog::Accepted);
    }

    // Public because both functions below schedule their polling on it; close_storing() cancels
    // whatever is still queued.
    DialogAfterJobs jobs_;
    std::function<void()> on_close;

protected:
    void closeEvent(QCloseEvent* event) override {
        // The window does not close by itself; on_close decides. The saving window leaves it
        // empty, so the user cannot dismiss it while the step runs.
        event->ignore();
        if (on_close && !is_done()) on_close();
    }
    // QDialog calls this for the Escape key, which therefore follows the same rule as the close
    // box.
    void reject() override {
        if (on_close && !is_done()) on_close();
    }

private:
    QElapsedTimer shown_;
    bool ever_visible_ = false;
};

// Shared by the worker and the waiting thread. `failure` has no lock of its own: it is written
// before the worker ends and read after join().
struct WorkerState {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::exception_ptr failure;
};

}  // namespace

void run_with_saving_dialog(const std::function<void()>& step, const SavingDialogOptions& options) {
    auto state = std::make_shared<WorkerState>();
    // `step` is captured by reference, which holds because join() below comes before every return
    // to the caller.
    std::thread worker([state, &step] {
        platform::set_current_thread_name("ludra-save");
        try {
            step();
        } catch (...) {
            state->failure = std::current_exception();
        }
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
            // test of the flag and its going to sleep.
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->cv.notify_all();
    });
    {
        std::unique_lock lock(state->mutex);
        // Blocks the calling thread for the delay at most. A step that ends sooner wakes it at
        // once and no window is built; a negative delay counts as 0.
        state->cv.wait_for(lock, std::chrono::milliseconds(std::max(0, options.delay_ms)),
                           [&] { return state->done.load(); });
    }
    if (!state->done && widget_application_here()) {
        try {
            SpinnerWindow window(options.title_key, options.body_key, "saving_dialog");
            window.show_in_front();
            const int min_ms = std::max(0, options.min_visible_ms);
            std::function<void()> check;
            check = [&] {
                // Both conditions must hold. If the window appears at 250 ms and the step ends at
                // 300 ms, it has been visible for 50 ms, so the checks go on until 500 ms of
                // display have passed.
                if (state->done && window.shown_ms() >= min_ms) {
                    window.close_storing();
                    return;
                }
                window.jobs_.after(kCheckMs, check);
            };
            window.jobs_.after(kCheckMs, check);
            wait_for_dialog(&window);
        } catch (...) {
            // The window is only a courtesy: the step goes on regardless.
        }
    }
    // Outside the try block on purpose: a joinable std::thread that is destroyed ends the program,
    // so the join must follow even when the window failed.
    worker.join();
    if (state->failure) std::rethrow_exception(state->failure);
}

SavePendingResult show_save_pending_dialog(const WidgetActionSource& drain,
                                           const std::vector<ReceiverEvent>& already_taken, int timeout_ms,
                                           int delay_ms, int min_display_ms) {
    SavePendingResult result;
    result.outcome = SavePendingOutcome::Timeout;
    try {
        SpinnerWindow window("save_pending.title", "save_pending.body", "save_pending_dialog");
        QElapsedTimer clock;
        clock.start();
        bool close_scheduled = false;

        auto close = [&] { window.close_storing(); };
        // Accepts the conversation once. close_scheduled also stops polling and makes a late click
        // on the close box ineffective while the remaining display time runs out.
        auto schedule_close = [&](std::shared_ptr<const nlohmann::json> snapshot) {
            if (close_scheduled) return;
            close_scheduled = true;
            // A window visible for 120 ms with a minimum of 300 waits another 180; one that never
            // appeared closes without a wait.
            const qint64 rest = window.ever_visible() ? std::max<qint64>(0, min_display_ms - window.shown_ms()) : 0;
            window.jobs_.after(static_cast<int>(rest), [&, snapshot] {
                result.outcome = SavePendingOutcome::Open;
                result.snapshot = snapshot;
                close();
            });
        };
        // The user may always give up waiting.
        window.on_close = [&] {
            if (close_scheduled) return;
            close_scheduled = true;
            result.outcome = SavePendingOutcome::Cancelled;
            close();
        };
        // True when the list delivered the conversation or its failure.
        auto check = [&](const std::vector<ReceiverEvent>& actions) {
            for (const auto& a : actions) {
                if (a.event == "widget_save_open") {
                    schedule_close(extract_widget_save_open_snapshot(a));
                    return true;
                }
                if (a.event == "widget_save_failed") {
                    // A failure closes at once, without the minimum display time that a delivered
                    // conversation gets.
                    close_scheduled = true;
                    result.outcome = SavePendingOutcome::Failed;
                    result.reason = widget_save_failed_reason(a);
                    close();
                    return true;
                }
                run_guarded([&] { dispatch_widget_action_in_dialog(a); });
            }
            return false;
        };

        // Drops any snapshot so that an Error result carries only its reason, which is cut to a
        // limit of 600.
        auto fail = [&](const std::string& reason) {
            result.outcome = SavePendingOutcome::Error;
            result.snapshot.reset();
            result.reason = utf8_prefix(reason, 600);
            close();
        };
        std::function<void()> poll;
        poll = [&] {
            try {
                // Returning without a new job ends the chain; this covers a window closed between
                // two polls.
                if (close_scheduled || window.is_done()) return;
                // Tested before draining, so once the time is up no further actions are taken from
                // the source.
                if (clock.elapsed() >= timeout_ms) {
                    result.outcome = SavePendingOutcome::Timeout;
                    close();
                    return;
                }
                // An empty `drain` is allowed: the wait then ends by timeout or by the user.
                std::vector<ReceiverEvent> actions = drain ? drain() : std::vector<ReceiverEvent>{};
                if (check(actions)) return;
                if (!window.ever_visible() && clock.elapsed() >= delay_ms) window.show_in_front();
                window.jobs_.after(kCheckMs, poll);
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                log_swallowed_exception("Ignored failure in show_save_pending_dialog");
                fail("unknown error");
            }
        };

        // Events taken earlier are examined first, since the source will not necessarily return
        // them again. Polling starts only if they did not settle the outcome.
        if (!check(already_taken)) window.jobs_.after(kCheckMs, poll);
        wait_for_dialog(&window);
    } catch (const std::exception& e) {
        result.outcome = SavePendingOutcome::Error;
        result.snapshot.reset();
        result.reason = utf8_prefix(e.what(), 600);
    } catch (...) {
        log_swallowed_exception("Ignored failure in show_save_pending_dialog");
        result.outcome = SavePendingOutcome::Error;
        result.snapshot.reset();
        result.reason = "unknown error";
    }
    return result;
}

}  // namespace ludra
