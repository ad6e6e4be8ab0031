// SPDX-License-Identifier: MIT
#include "core/ui_helpers/dialog_registry.hpp"

#include "core/settings/settings_store.hpp"
#include "core/base/logger.hpp"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace ludra {
namespace {

// Keeps a process-wide list of weak pointers to dialog windows and drives the keep-on-top hint and
// the stacking order through it. The bulk operations take a snapshot of the list, split it into
// parents and children and handle the parents first, so that sub-dialogs end up above them.
// Bringing a window to the front sets the hint, raises the window and, 50 ms later, returns the
// hint to the stored setting. The list has no lock, and the windows are widgets, so calls belong
// on the GUI thread.
std::vector<QPointer<QWidget>>& registry() {
    static std::vector<QPointer<QWidget>> r;
    return r;
}

void prune() {
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [](const QPointer<QWidget>& p) { return p.isNull(); }), r.end());
}

void finish_layout(QWidget* w) {
    // Delivers a pending layout request now, so the window is laid out before the caller raises
    // it.
    QApplication::sendPostedEvents(w, QEvent::LayoutRequest);
    w->ensurePolished();
}

// Back to the setting as it stands then, so a pin toggle within these 50 ms wins.
void restore_topmost_later(QWidget* w) {
    QPointer<QWidget> guard(w);
    // The window is the timer's context object, so its destruction also drops the pending call.
    QTimer::singleShot(50, w, [guard] {
        if (guard) set_window_topmost(guard, get_dialog_topmost());
    });
}

}  // namespace

// A missing setting and a throwing read both end in true; the throwing one is logged first.
bool get_dialog_topmost() {
    try {
        if (auto v = setting_bool("DIALOG_TOPMOST")) return *v;
    } catch (...) {
        log_swallowed_exception("Ignored failure in get_dialog_topmost");
    }
    return true;
}

void register_dialog_root(QWidget* window) {
    if (!window) return;
    prune();
    auto& r = registry();
    // A second registration changes nothing: the window keeps its first place in the order.
    if (std::find(r.begin(), r.end(), window) != r.end()) return;
    r.emplace_back(window);
}

void unregister_dialog_root(QWidget* window) {
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [&](const QPointer<QWidget>& p) { return p.isNull() || p == window; }),
            r.end());
}

std::vector<QWidget*> registered_dialog_roots() {
    prune();
    std::vector<QWidget*> out;
    for (const auto& p : registry()) out.push_back(p.data());
    return out;
}

bool is_child_dialog(const QWidget* window) {
    if (!window) return false;
    // The native transient parent is consulted just for windows without a parent widget.
    if (window->parentWidget()) return true;
    if (const QWindow* h = window->windowHandle()) return h->transientParent() != nullptr;
    return false;
}

void set_window_topmost(QWidget* window, bool on) {
    try {
        if (!window) return;
        QWidget* top = window->window();
        Qt::WindowFlags flags = top->windowFlags();
        flags.setFlag(Qt::WindowStaysOnTopHint, on);
        // An unchanged hint stops here, so repeated calls do not touch the native window.
        if (flags == top->windowFlags()) return;
        if (QWindow* handle = top->windowHandle()) {
            // Changing the flags through the widget would re-create a shown
            // window; the native window takes the hint in place.
            top->overrideWindowFlags(flags);
            handle->setFlags(flags);
        } else {
            // Without a native window there is nothing to re-create, so the ordinary setter will
            // do.
            top->setWindowFlags(flags);
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in set_window_topmost");
    }
}

bool window_is_topmost(const QWidget* window) {
    return window && window->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void apply_topmost_to_all(bool topmost) {
    std::vector<QWidget*> parents, children;
    for (QWidget* w : registered_dialog_roots()) (is_child_dialog(w) ? children : parents).push_back(w);
    for (QWidget* w : parents) set_window_topmost(w, topmost);
    for (QWidget* w : children) set_window_topmost(w, topmost);
    for (QPointer<QWidget> w : children) {
        if (w) w->raise();
    }
}

void force_dialog_initial_front(QWidget* window) {
    try {
        if (!window) return;
        set_window_topmost(window, true);
        finish_layout(window);
        window->raise();
        window->activateWindow();
        restore_topmost_later(window);
    } catch (...) {
        log_swallowed_exception("Ignored failure in force_dialog_initial_front");
    }
}

void lift_all_dialog_roots() {
    try {
        // Weak pointers, because the layout events and activations below can run handlers that
        // destroy a window further down the list.
        std::vector<QPointer<QWidget>> parents, children;
        for (QWidget* w : registered_dialog_roots()) (is_child_dialog(w) ? children : parents).emplace_back(w);
        for (auto& w : parents) {
            if (!w || !w->isVisible()) continue;
            set_window_topmost(w, true);
            finish_layout(w);
            w->raise();
            w->activateWindow();
            restore_topmost_later(w);
        }
        for (auto& w : children) {
            if (!w || !w->isVisible()) continue;
            set_window_topmost(w, true);
            finish_layout(w);
            // No activation here: the children rise above their parents but do not ask for the
            // focus.
            w->raise();
            restore_topmost_later(w);
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in lift_all_dialog_roots");
    }
}

}  // namespace ludra
