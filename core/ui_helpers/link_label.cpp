// SPDX-License-Identifier: MIT
#include "core/ui_helpers/link_label.hpp"

#include "core/ui_helpers/dialog_timers.hpp"

#include <QKeyEvent>
#include <QMouseEvent>

namespace ludra {

// Makes a label act as a link: a left click or the Space key runs the callback through
// run_guarded, so a failing callback does not reach the event loop.
LinkLabel::LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent)
    : QLabel(text, parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // Pressing another button while the left one is held cancels the click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();  // keeps the release coming here
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the label before the release also cancels it.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    pressed_ = false;
    event->accept();
    if (click) run_guarded(on_click_);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        run_guarded(on_click_);
        return;
    }
    QLabel::keyPressEvent(event);
}

}  // namespace ludra
