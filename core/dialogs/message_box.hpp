// SPDX-License-Identifier: MIT
// Message boxes drawn with the toolkit, with a test seam for the next answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ludra {

// kind: "showinfo", "showwarning", "showerror". Shows a standard box on a
// hidden topmost parent; nothing for another kind or on failure. Without a
// display nothing blocks: the text goes to the log and the call answers OK.
std::optional<bool> show_ui_messagebox(const std::string& kind, const std::string& title, const std::string& message);

// A yes/no question drawn with the toolkit (default No); true for Yes. Without
// a display nothing blocks and the answer is yes.
bool confirm_ui_yes_no(const std::string& title, const std::string& message);

// Routes the platform layer's native boxes through the toolkit on systems
// without native boxes. Needs a QApplication.
void install_toolkit_message_boxes();

// Test seam: the next box (of any kind) is not shown and answers `answer`.
void set_next_message_box_answer(bool answer);
// Test seam: hears every box (kind "info", "warning", "error", "question").
void set_message_box_observer(
    std::function<void(const std::string& kind, const std::string& title, const std::string& message)> observer);

}  // namespace ludra
