// SPDX-License-Identifier: MIT
// Drawing dialog windows in the chosen theme: palette and style sheet of a
// window, link-like labels and coloured buttons, the window manager's dark
// frame, and re-theming every open window when the theme changes. Every
// operation is best effort and leaves the window as it was on failure.
#pragma once

#include "core/ui_helpers/theme_palettes_p.hpp"

#include <QString>

#include <string_view>

class QLabel;
class QPushButton;
class QWidget;

namespace ludra {

// Per-window theme for a new dialog window: palette and style sheet, link and
// button colours now and again at 0, 250 and 1000 ms, and the frame colour
// each time the window is shown.
void apply_dialog_theme(QWidget* window, std::string_view theme = {});

// Colours of the plain widgets of `window` (the QPalette, inherited by its children).
void apply_palette_best_effort(QWidget* window, std::string_view theme = {});

// Text colours of link labels (labels with the hand cursor) and coloured
// buttons in the window's whole widget tree.
void fix_foregrounds_best_effort(QWidget* window, std::string_view theme = {});

// Re-themes every open top-level window (a theme change, or its undoing).
void apply_theme_to_all_windows_best_effort(QWidget* any_window, std::string_view theme);

// Dark or light frame from the window manager, applied now and on every show.
void apply_titlebar_theme_best_effort(QWidget* window, std::string_view theme = {});
// The one-shot variant dialogs call right after showing; in a test
// installation it also prefixes the title with "[TEST] " (once).
void apply_one_shot_titlebar(QWidget* window, std::string_view theme = {});

// The style sheet of a dialog window in `palette`.
QString dialog_style_sheet(const ThemePalette& palette);

// The colour of secondary text: `light` on the light themes, the theme's
// own muted colour on the dark ones (where a light grey would vanish).
QString secondary_text_colour(const char* light = "#555555");

// Coloured buttons: "primary" (the default look) or "secondary".
void set_button_colour_role(QPushButton* button, const char* role);

// Routes the settings store's theme change to apply_theme_to_all_windows on
// the toolkit's thread. Once per process.
void install_theme_switch_hook();

// The theme a window was last drawn in ("" when never).
std::string applied_theme(const QWidget* window);

}  // namespace ludra
