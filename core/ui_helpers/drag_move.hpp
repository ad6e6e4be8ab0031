// SPDX-License-Identifier: MIT
// Moving a dialog by dragging its body with the first mouse button. Presses on
// interactive widgets (entries, buttons, check boxes, lists, ...) and on text
// are left alone; a motion below 3 pixels does not move the window.
#pragma once

#include <functional>

class QWidget;

namespace ludra {

// `exclude` may name further widgets whose presses must not start a drag.
void enable_drag_move(QWidget* window, std::function<bool(const QWidget*)> exclude = {});

// Whether a press on `w` would start a drag (no exclusion of the caller's).
bool starts_window_drag(const QWidget* w);

}  // namespace ludra
