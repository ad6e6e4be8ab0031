// SPDX-License-Identifier: MIT
#include "core/ui_helpers/dialog_poll.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"

#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace ludra {

// Polls for page widget actions while a dialog is open, through a chain of one-shot timers. Each
// timeout drains the waiting actions, handles them and only then starts the next timer, so the
// rounds of one chain never overlap, however long an action takes. The chain ends when its handle
// is stopped or released or the dialog is gone. The callbacks come from one shared context that
// may be set, replaced or cleared meanwhile.
struct DialogPollHandle {
    bool alive = true;
    int interval_ms = 100;
    QPointer<QWidget> dialog;
    QPointer<QTimer> timer;
};

namespace {

std::shared_ptr<WidgetPollContext>& poll_context() {
    static std::shared_ptr<WidgetPollContext> ctx;
    return ctx;
}

void schedule(const DialogPoll& handle);

void poll_once(const DialogPoll& handle) {
    if (!handle->alive) return;
    // The local copy of the pointer keeps the context alive if an action clears or replaces it.
    if (auto ctx = poll_context()) {
        std::vector<ReceiverEvent> actions;
        try {
            if (ctx->drain) actions = ctx->drain();
        } catch (...) {
            log_swallowed_exception("Ignored failure in poll_once");
            actions.clear();
        }
        for (const auto& action : actions) run_guarded([&] { dispatch_widget_action_in_dialog(action); });
    }
    // An action may have stopped the poll, so schedule tests alive again before it starts a timer.
    schedule(handle);
}

void schedule(const DialogPoll& handle) {
    if (!handle->alive) return;
    if (!handle->dialog) {
        handle->alive = false;
        return;
    }
    auto* timer = new QTimer(handle->dialog);
    timer->setSingleShot(true);
    // The weak pointer keeps the timer from owning the handle: once the last owner drops it, the
    // next timeout does nothing and the chain ends.
    std::weak_ptr<DialogPollHandle> weak = handle;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, timer] {
        timer->deleteLater();
        if (auto h = weak.lock()) poll_once(h);
    });
    handle->timer = timer;
    timer->start(handle->interval_ms);
}

}  // namespace

void set_widget_poll_context(WidgetPollContext context) {
    poll_context() = std::make_shared<WidgetPollContext>(std::move(context));
}

void clear_widget_poll_context() { poll_context().reset(); }

DialogPoll start_dialog_widget_poll(QWidget* dialog, int interval_ms) {
    auto handle = std::make_shared<DialogPollHandle>();
    handle->interval_ms = interval_ms > 0 ? interval_ms : 100;
    handle->dialog = dialog;
    schedule(handle);
    return handle;
}

void stop_dialog_widget_poll(const DialogPoll& handle) {
    if (!handle) return;
    handle->alive = false;
    // The QPointer turns null when the dialog has already deleted its child timer, so a dead timer
    // is not touched.
    if (handle->timer) {
        handle->timer->stop();
        handle->timer->deleteLater();
    }
    handle->timer = nullptr;
}

bool dialog_poll_alive(const DialogPoll& handle) { return handle && handle->alive; }

void dispatch_widget_action_in_dialog(const ReceiverEvent& action) {
    auto ctx = poll_context();
    if (action.event == "widget_toggle_topmost") {
        if (ctx && ctx->toggle_topmost) ctx->toggle_topmost();
        return;
    }
    // Any other click only brings a dialog hidden behind the browser back;
    // the action itself is dropped.
    if (ctx && ctx->lift_all) ctx->lift_all();
    else lift_all_dialog_roots();
    log_info("Widget action dropped while a dialog is open", {{"event", action.event}});
}

}  // namespace ludra
