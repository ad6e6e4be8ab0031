// SPDX-License-Identifier: MIT
#include "core/dialogs/capture_buttons_p.hpp"

#include "core/ui_helpers/theme.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace ludra {
namespace {

// A button as wide as `chars` average characters of its font.
void set_char_width(QPushButton* button, int chars) {
    // This is a minimum, so a longer text can still widen the button. With an average width of 7
    // px, 12 characters give 7 * 12 + 16 = 100 px.
    button->setMinimumWidth(button->fontMetrics().averageCharWidth() * chars + 16);
}

}  // namespace

CaptureButtons add_capture_buttons(QWidget* owner, QVBoxLayout* root, const QString& save_text,
                                   const QString& cancel_text) {
    CaptureButtons b;
    root->addSpacing(20);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    // The owner is the Qt parent and deletes the buttons, so the returned pointers are borrowed
    // and must not be used after the owner is gone.
    b.save = new QPushButton(save_text, owner);
    b.save->setObjectName(QStringLiteral("save_button"));
    b.save->setEnabled(false);
    set_char_width(b.save, 12);
    b.cancel = new QPushButton(cancel_text, owner);
    b.cancel->setObjectName(QStringLiteral("cancel_button"));
    set_button_colour_role(b.cancel, "secondary");
    set_char_width(b.cancel, 12);
    row->addWidget(b.save);
    row->addWidget(b.cancel);
    root->addLayout(row);
    return b;
}

}  // namespace ludra
