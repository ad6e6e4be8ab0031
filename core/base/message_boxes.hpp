// SPDX-License-Identifier: MIT
// Message boxes that layers below the dialogs can show: the dialogs layer
// installs the toolkit's box as the handler; before that (or without a
// display) the system's own box is used where there is one, else the text
// goes to the console and the log only, and a question is answered no.
#pragma once

#include <functional>
#include <string>

namespace ludra {

// kind: "info", "warning", "error", "question"; returns true for OK/Yes.
using MessageBoxHandler =
    std::function<bool(const std::string& kind, const std::string& title, const std::string& message)>;
void set_message_box_handler(MessageBoxHandler handler);

// flags: 0 plain, 16 error, 48 warning, 64 information (the Windows MessageBox
// flags the start-up code speaks). Title and text are always logged.
void show_native_message(const std::string& title, const std::string& message, unsigned flags);
bool confirm_yes_no_native(const std::string& title, const std::string& message);

}  // namespace ludra
