// SPDX-License-Identifier: MIT
// The recovery window: one row per unsaved buffer file (check box, bold title,
// preview, start / last update / message count) and Select all, Clear all,
// Save selected, Discard selected (after a confirmation) and Later.
//
// Test seam: the dialog name is "recovery". An answer "ok" presses Save
// selected, "cancel" presses Later; its text, when given, lists the row
// numbers (from 0, comma-separated) left checked before the press.
#pragma once

#include "core/recovery/startup_recovery.hpp"

class QWidget;

namespace ludra {

// The decision; an empty one without showing anything when no file waits.
// Throws when the window cannot be built.
RecoveryDecision show_recovery_dialog(BufferManager& manager, QWidget* parent);

// Puts the window and the information box into the recovery runs (available
// while a display and a widget application exist).
void install_recovery_ui();

}  // namespace ludra
