// SPDX-License-Identifier: MIT
// The settings window ("Ludra Settings"): one scrollable, resizable window
// that edits settings.json through staging. Apply and Close writes the whole
// map once; Cancel puts the environment, the language and the theme back as
// they were when it opened. Only one exists at a time.
//
// Test seam: the dialog name is "settings" (notify_dialog_shown and
// take_dialog_answer of dialog_test_seam.hpp). An answer "ok" presses Apply
// and Close, "cancel" presses Cancel; its text, when given, lists changes
// made through the window's own controls first, separated by "|":
// "theme=darkly", "language=en", "format.md=1", "flag.TITLE_CONFIRM=1",
// "save_dir=/path".
#pragma once

#include "core/dialogs/settings/settings_model.hpp"

class QWidget;

namespace ludra {

// Opens the window and returns when it has gone: true when the settings were
// saved. When a settings window is open already it is brought to the front
// and the call returns false at once. Throws when the window cannot be built.
bool show_settings_panel(QWidget* parent, const DialogConfig& config);
// This edition's window (claude_dialog_config()).
bool show_settings_panel(QWidget* parent = nullptr);

// The open settings window, or nullptr.
QWidget* current_settings_window();

}  // namespace ludra
