// SPDX-License-Identifier: MIT
// The open dialog windows and the keep-on-top setting DIALOG_TOPMOST: a change
// of the setting, or a click on the page widget, reaches every open dialog at
// once. The registry holds no ownership; destroyed windows drop out.
#pragma once

#include <vector>

class QWidget;

namespace ludra {

// The stored DIALOG_TOPMOST; true when it cannot be read.
bool get_dialog_topmost();

void register_dialog_root(QWidget* window);
void unregister_dialog_root(QWidget* window);
// Registered windows that still exist, in registration order.
std::vector<QWidget*> registered_dialog_roots();
// A window with a parent window (a sub-dialog) counts as a child.
bool is_child_dialog(const QWidget* window);

// The keep-above hint of one top-level window, changed in place (no re-creation).
void set_window_topmost(QWidget* window, bool on);
bool window_is_topmost(const QWidget* window);

// Every open dialog: parents, then children; children are lifted afterwards
// so none ends up below its parent.
void apply_topmost_to_all(bool topmost);
// A freshly shown dialog in front of other programs, even with DIALOG_TOPMOST
// off: on top, raised and focused, back to the setting 50 ms later.
void force_dialog_initial_front(QWidget* window);
// Brings every open dialog to the front (parents get the focus).
void lift_all_dialog_roots();

}  // namespace ludra
