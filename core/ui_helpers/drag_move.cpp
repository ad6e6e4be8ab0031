// SPDX-License-Identifier: MIT
#include "core/ui_helpers/drag_move.hpp"

#include "core/ui_helpers/window_geometry.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QWidget>

#include <cstdlib>

namespace ludra {
namespace {

// Moves a window by its body through event filters installed on the window and the widgets inside
// it. A left press on a non-interactive widget records the pointer and window positions, later
// moves place the window relative to them, and the release ends the drag. A second filter watches
// for added children and gives them both filters. The filters never consume an event, so the
// widgets still receive their mouse input, and the window owns both filter objects.
class DragMoveFilter : public QObject {
public:
    DragMoveFilter(QWidget* window, std::function<bool(const QWidget*)> exclude)
        : QObject(window), window_(window), exclude_(std::move(exclude)) {
        setObjectName(QStringLiteral("ludra_drag_move"));
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
            return false;
        auto* w = qobject_cast<QWidget*>(watched);
        // The tree also contains sub-dialogs parented to this window; their presses must not move
        // it.
        if (!w || !window_ || w->window() != window_) return false;
        auto* me = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonPress) {
            if (me->button() != Qt::LeftButton) return false;
            if (!starts_window_drag(w) || (exclude_ && exclude_(w))) return false;
            dragging_ = true;
            press_ = me->globalPos();
            origin_ = window_->pos();
        } else if (type == QEvent::MouseMove) {
            if (!dragging_ || !(me->buttons() & Qt::LeftButton)) return false;
            // Measured from the press, not from the previous move, so rounding or skipped moves do
            // not add up. A window at (100, 50) with the pointer 10 right and 4 down goes to (110,
            // 54).
            const QPoint delta = me->globalPos() - press_;
            // The two distances are added: (2, 0) is ignored, (2, 1) moves the window.
            if (std::abs(delta.x()) + std::abs(delta.y()) < 3) return false;
            set_window_pos_abs(window_, origin_.x() + delta.x(), origin_.y() + delta.y());
        } else if (me->button() == Qt::LeftButton) {
            dragging_ = false;
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::function<bool(const QWidget*)> exclude_;
    bool dragging_ = false;
    QPoint press_, origin_;
};

void install_on_tree(QWidget* root, DragMoveFilter* filter) {
    root->installEventFilter(filter);
    for (QWidget* child : root->findChildren<QWidget*>()) child->installEventFilter(filter);
}

// Widgets added after the drag was enabled get the filter too.
class ChildWatcher : public QObject {
public:
    ChildWatcher(QWidget* window, DragMoveFilter* filter) : QObject(window), filter_(filter) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded && filter_) {
            if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) {
                w->installEventFilter(filter_);
                // The new widget is watched as well, so children added to it later are covered
                // too.
                w->installEventFilter(this);
            }
        }
        return false;
    }

private:
    QPointer<DragMoveFilter> filter_;
};

}  // namespace

bool starts_window_drag(const QWidget* w) {
    // The ancestors count as well, up to and including the window: a press often lands on an inner
    // part, such as the viewport of a list or the page of a tab widget.
    for (const QWidget* p = w; p; p = p->isWindow() ? nullptr : p->parentWidget()) {
        if (qobject_cast<const QAbstractButton*>(p) || qobject_cast<const QLineEdit*>(p) ||
            qobject_cast<const QTextEdit*>(p) || qobject_cast<const QPlainTextEdit*>(p) ||
            qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QAbstractItemView*>(p) ||
            qobject_cast<const QAbstractSlider*>(p) || qobject_cast<const QTabBar*>(p) ||
            qobject_cast<const QTabWidget*>(p) || qobject_cast<const QComboBox*>(p))
            return false;
        if (p->testAttribute(Qt::WA_SetCursor) && p->cursor().shape() == Qt::IBeamCursor) return false;
    }
    return true;
}

void enable_drag_move(QWidget* window, std::function<bool(const QWidget*)> exclude) {
    if (!window) return;
    // The object name marks a window that already has the drag. A repeated call returns here and
    // the first `exclude` stays in force. Direct children only, so that a sub-dialog's filter is
    // not mistaken for this window's.
    if (window->findChild<QObject*>(QStringLiteral("ludra_drag_move"), Qt::FindDirectChildrenOnly)) return;
    auto* filter = new DragMoveFilter(window, std::move(exclude));
    install_on_tree(window, filter);
    auto* watcher = new ChildWatcher(window, filter);
    window->installEventFilter(watcher);
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(watcher);
}

}  // namespace ludra
