// SPDX-License-Identifier: MIT
// The button row of the capture windows (realtime and scroll capture): Save,
// disabled until something was captured, and Cancel, right-aligned.
#pragma once

#include <QString>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ludra {

struct CaptureButtons {
    QPushButton* save = nullptr;
    QPushButton* cancel = nullptr;
};

// Adds the row, after 20 px of space, at the end of `root`.
CaptureButtons add_capture_buttons(QWidget* owner, QVBoxLayout* root, const QString& save_text,
                                   const QString& cancel_text);

}  // namespace ludra
