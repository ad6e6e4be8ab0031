// SPDX-License-Identifier: MIT
// The windows around a running save: the saving indicator (the step runs on a
// worker thread; a spinner shows only when it takes longer than 250 ms, and
// then stays at least 500 ms) and the save-pending dialog, which waits for the
// extension to deliver the conversation that a "widget_save_pending" announced.
#pragma once

#include "core/bridge/extension_bridge.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ludra {

struct SavingDialogOptions {
    int delay_ms = 250;
    int min_visible_ms = 500;
    std::string title_key = "saving.title";
    std::string body_key = "saving.body";
};

// Runs `step` on the worker thread "ludra-save" and returns when it has ended;
// its failure is raised again here, after the window has closed. The step must
// not touch any window.
void run_with_saving_dialog(const std::function<void()>& step, const SavingDialogOptions& options = {});

// Waits (up to `timeout_ms`) for a "widget_save_open" among `already_taken`
// and then among the actions `drain` returns every 50 ms. Other actions are
// handled as during any dialog. The window shows after `delay_ms` and, once
// shown, stays at least `min_display_ms`. The wait ends at once with kind
// "failed" (reason from the action) on a "widget_save_failed", and with
// kind "cancelled" when the user closes the window.
SavePendingResult show_save_pending_dialog(const WidgetActionSource& drain,
                                           const std::vector<ReceiverEvent>& already_taken, int timeout_ms = 300000,
                                           int delay_ms = 250, int min_display_ms = 300);

}  // namespace ludra
