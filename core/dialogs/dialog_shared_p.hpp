// SPDX-License-Identifier: MIT
// Small pieces the dialogs of this folder share.
#pragma once

#include <QString>

#include <string>

namespace ludra::dialogs_p {

// The saved position shared by the save progress popup and the windows that
// open where it stood (title confirmation, capture windows, save notices).
inline constexpr const char* kProgressPopupGeometry = "save_progress_popup";

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace ludra::dialogs_p
