// SPDX-License-Identifier: MIT
// Puts the real windows into the save road: title confirmation, saving
// indicator, save-pending dialog, completion notice, PDF warning, and the
// keep-on-top and lift operations of the open dialogs. Without a display the
// save road keeps its headless, non-blocking behaviour.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <functional>

namespace ludra {

using DialogOpsInstaller = std::function<void(VendorSpec&, BridgeContext&, SaveContext&)>;

// Fills the window operations when a display is available (checked when the
// installer runs); leaves them empty otherwise.
DialogOpsInstaller make_qt_dialog_ops();

// The same, unconditionally (tests under the offscreen platform).
void install_qt_dialog_ops(VendorSpec& spec, BridgeContext& bridge, SaveContext& save);

}  // namespace ludra
