// SPDX-License-Identifier: MIT
// A label that reads and acts as a link: the hand cursor marks it, so the
// theme gives it the link colours (normal, and hover under the pointer).
#pragma once

#include <QLabel>

#include <functional>

namespace ludra {

class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> on_click_;
    bool pressed_ = false;
};

}  // namespace ludra
