// SPDX-License-Identifier: MIT
#include "core/dialogs/modal_window.hpp"

#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"

namespace ludra {

// Keeps the widget poll running while an already shown dialog waits, and stops it on both the
// normal and the throwing way out. A scripted answer is taken even when on_answer is empty.
void run_modal_window(RecipeDialog* dialog, const std::string& name,
                      const std::function<void(const DialogAnswer&)>& on_answer) {
    const DialogPoll poll = start_dialog_widget_poll(dialog);
    notify_dialog_shown(name, dialog);
    if (auto answer = take_dialog_answer(name); answer && on_answer) on_answer(*answer);
    try {
        wait_for_dialog(dialog);
    } catch (...) {
        stop_dialog_widget_poll(poll);
        throw;
    }
    stop_dialog_widget_poll(poll);
}

}  // namespace ludra
