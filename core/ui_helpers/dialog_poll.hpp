// SPDX-License-Identifier: MIT
// Keeps the page widget responsive while a dialog blocks the main loop: every
// 100 ms the dialog drains the widget actions; the pin toggle runs at once,
// every other action only brings the dialogs to the front and is dropped.
#pragma once

#include "core/bridge/local_receiver.hpp"

#include <functional>
#include <memory>
#include <vector>

class QTimer;
class QWidget;

namespace ludra {

struct WidgetPollContext {
    std::function<std::vector<ReceiverEvent>()> drain;  // the receiver's drain_widget_actions
    std::function<void()> toggle_topmost;              // the main loop's pin handler
    std::function<void()> lift_all;                    // empty: lift_all_dialog_roots
};

// Set once by the main loop's side; until then polls only reschedule.
void set_widget_poll_context(WidgetPollContext context);
void clear_widget_poll_context();

struct DialogPollHandle;
using DialogPoll = std::shared_ptr<DialogPollHandle>;

DialogPoll start_dialog_widget_poll(QWidget* dialog, int interval_ms = 100);
void stop_dialog_widget_poll(const DialogPoll& handle);
bool dialog_poll_alive(const DialogPoll& handle);

// One action as a poll handles it.
void dispatch_widget_action_in_dialog(const ReceiverEvent& action);

}  // namespace ludra
