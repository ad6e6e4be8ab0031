// SPDX-License-Identifier: MIT
// The archive chooser of the import page, shown by the program (the page
// cannot learn a file's path from the browser). Main thread only.
#pragma once

#include <string>

namespace ludra {

// An open-file dialog above every other window; the chosen path, or "" when
// the user cancelled or the dialog failed. Tests answer it as "pick_zip"
// (dialog_test_seam.hpp).
std::string pick_zip_dialog();

}  // namespace ludra
