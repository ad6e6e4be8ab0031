// SPDX-License-Identifier: MIT
#include "core/dialogs/message_box.hpp"

#include "core/base/message_boxes.hpp"

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"

#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <mutex>

namespace ludra {
namespace {
// Shows info, warning, error and yes/no boxes through one routine, show_box, which the two logged
// entry points and the platform handler share. Each request first goes to the observer, then to a
// preset answer, then to the check for a display, and only after that becomes a real QMessageBox.
// The observer and the preset answer are shared state, read and written under one mutex.
std::mutex g_mutex;
std::optional<bool> g_next_answer;
std::function<void(const std::string&, const std::string&, const std::string&)> g_observer;

// Reads and clears under one lock, so a preset answer serves exactly one box.
std::optional<bool> take_next_answer() {
    std::lock_guard lock(g_mutex);
    auto a = g_next_answer;
    g_next_answer.reset();
    return a;
}

// Coloured buttons as in every dialog, without the style's stock icons.
void plain_buttons(QMessageBox& box) {
    // The buttons exist only once setStandardButtons has run, so callers set those first.
    for (QAbstractButton* b : box.buttons()) b->setIcon(QIcon());
    fix_foregrounds_best_effort(&box);
}

bool show_box(const std::string& kind, const std::string& title, const std::string& message) {
    {
        std::function<void(const std::string&, const std::string&, const std::string&)> observer;
        {
            std::lock_guard lock(g_mutex);
            // Copied under the lock but called outside it: std::mutex is not recursive, so an
            // observer that sets the next answer would otherwise deadlock.
            observer = g_observer;
        }
        if (observer) observer(kind, title, message);
    }
    // Checked before the display, so preset answers also work without a QApplication.
    if (auto a = take_next_answer()) return *a;
    if (!QApplication::instance() || !platform::has_display()) return true;
    QMessageBox box;
    box.setObjectName(QStringLiteral("message_box"));
    apply_dialog_font(&box);
    apply_dialog_theme(&box);
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(message));
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    register_dialog_root(&box);
    // Runs once exec() has started its event loop and the box is up; with the box as context, the
    // call is dropped if the box is gone.
    QTimer::singleShot(0, &box, [&box] {
        apply_one_shot_titlebar(&box);
        force_dialog_initial_front(&box);
    });
    if (kind == "question") {
        box.setIcon(QMessageBox::Warning);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Enter picks No; Escape also counts as No, the only button with that role.
        box.setDefaultButton(QMessageBox::No);
        plain_buttons(box);
        return box.exec() == QMessageBox::Yes;
    }
    box.setIcon(kind == "error" ? QMessageBox::Critical : kind == "warning" ? QMessageBox::Warning
                                                                             : QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    plain_buttons(box);
    box.exec();
    return true;
}
}  // namespace

void set_message_box_observer(
    std::function<void(const std::string&, const std::string&, const std::string&)> observer) {
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

void set_next_message_box_answer(bool answer) {
    std::lock_guard lock(g_mutex);
    g_next_answer = answer;
}

std::optional<bool> show_ui_messagebox(const std::string& kind, const std::string& title, const std::string& message) {
    std::string k;
    // Other kinds, even a bare "info", return nothing before any logging or observer call.
    if (kind == "showinfo") k = "info";
    else if (kind == "showwarning") k = "warning";
    else if (kind == "showerror") k = "error";
    else return std::nullopt;
    try {
        log_info("Message box (" + k + "): " + title + "\n" + message);
        return show_box(k, title, message);
    } catch (...) {
        log_swallowed_exception("Ignored failure in show_ui_messagebox");
        return std::nullopt;
    }
}

bool confirm_ui_yes_no(const std::string& title, const std::string& message) {
    try {
        log_info("Message box (question): " + title + "\n" + message);
        return show_box("question", title, message);
    } catch (...) {
        return false;  // no answer: nothing is deleted
    }
}

void install_toolkit_message_boxes() {
    // The kind is passed on unchanged, so "question" reaches the Yes/No branch here.
    set_message_box_handler([](const std::string& kind, const std::string& title, const std::string& message) {
        return show_box(kind, title, message);
    });
}

}  // namespace ludra
