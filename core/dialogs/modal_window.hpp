// SPDX-License-Identifier: MIT
// How every modal window of the program waits: the page widget stays
// served, test seams see the window, and a scripted answer reaches it.
#pragma once

#include "core/dialogs/dialog_test_seam.hpp"

#include <functional>
#include <string>

namespace ludra {

class RecipeDialog;

// Runs the shown `dialog` until it closes. While it waits, the widget poll
// runs; `name` is what test seams call it, and an answer scripted for that
// name goes to `on_answer` (after the shown hook, before the wait).
void run_modal_window(RecipeDialog* dialog, const std::string& name,
                      const std::function<void(const DialogAnswer&)>& on_answer);

}  // namespace ludra
