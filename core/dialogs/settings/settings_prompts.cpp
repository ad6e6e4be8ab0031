// SPDX-License-Identifier: MIT
#include "core/dialogs/settings/settings_prompts.hpp"

#include "core/base/logger.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/platform.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

namespace ludra {
namespace {

// Asks the user short questions and lets them pick a folder or a font file. Each call first
// consults a replaceable hook, held in a function-local static, and only then opens a real window.
// A message prompt can also answer without a window, when there is no display or when building the
// box fails. Prompts and choosers block until the user has answered.
PromptHook& prompt_hook() {
    static PromptHook h;
    return h;
}
ChooserHook& chooser_hook() {
    static ChooserHook h;
    return h;
}

// Picks the answer that commits to least: Cancel where it is offered, otherwise No, and Ok for
// plain notices. These match the default buttons of the real box, so keep the two in step.
PromptAnswer headless_answer(PromptKind kind) {
    switch (kind) {
        case PromptKind::YesNoCancel:
        case PromptKind::OkCancel: return PromptAnswer::Cancel;
        case PromptKind::YesNo: return PromptAnswer::No;
        default: return PromptAnswer::Ok;
    }
}

}  // namespace

void set_settings_prompt_hook(PromptHook hook) { prompt_hook() = std::move(hook); }
void set_settings_chooser_hook(ChooserHook hook) { chooser_hook() = std::move(hook); }

PromptAnswer settings_prompt(QWidget* parent, PromptKind kind, const std::string& title, const std::string& text) {
    if (auto& hook = prompt_hook()) {
        // A hook may decline by returning no answer, and the real prompt follows. The chooser
        // hooks differ: their result is final.
        if (auto a = hook(kind, title, text)) return *a;
    }
    try {
        // Has to come before the box is built: Qt aborts the program when a widget is created
        // without a QApplication, and the catch below could not stop that.
        if (!QApplication::instance() || !platform::has_display()) return headless_answer(kind);
        QMessageBox box(parent);
        box.setObjectName(QStringLiteral("settings_prompt"));
        apply_dialog_font(&box);
        apply_dialog_theme(&box);
        box.setWindowTitle(QString::fromStdString(title));
        box.setText(QString::fromStdString(text));
        box.setWindowFlag(Qt::WindowStaysOnTopHint, get_dialog_topmost());
        // The three notice kinds keep these values and only choose an icon.
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        QMessageBox::StandardButton def = QMessageBox::Ok;
        switch (kind) {
            case PromptKind::YesNoCancel:
                buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
                def = QMessageBox::Cancel;
                box.setIcon(QMessageBox::Question);
                break;
            case PromptKind::OkCancel:
                buttons = QMessageBox::Ok | QMessageBox::Cancel;
                def = QMessageBox::Cancel;
                box.setIcon(QMessageBox::Question);
                break;
            case PromptKind::YesNo:
                buttons = QMessageBox::Yes | QMessageBox::No;
                def = QMessageBox::No;
                box.setIcon(QMessageBox::Question);
                break;
            case PromptKind::Info: box.setIcon(QMessageBox::Information); break;
            case PromptKind::Warning: box.setIcon(QMessageBox::Warning); break;
            case PromptKind::Error: box.setIcon(QMessageBox::Critical); break;
        }
        box.setStandardButtons(buttons);
        // The default button can be set only after the standard buttons exist. Enter then picks
        // Cancel or No in a question.
        box.setDefaultButton(def);
        // button() returns null for a button this kind does not have, hence the test before each
        // relabelling.
        if (auto* b = box.button(QMessageBox::Yes)) b->setText(QString::fromStdString(t("settings.prompt.yes")));
        if (auto* b = box.button(QMessageBox::No)) b->setText(QString::fromStdString(t("settings.prompt.no")));
        if (auto* b = box.button(QMessageBox::Ok)) b->setText(QString::fromStdString(t("common.ok", "OK")));
        if (auto* b = box.button(QMessageBox::Cancel)) b->setText(QString::fromStdString(t("common.cancel", "Cancel")));
        for (QAbstractButton* b : box.buttons()) b->setIcon(QIcon());
        fix_foregrounds_best_effort(&box);
        // A zero delay runs this once exec() has started its event loop, after the box is shown.
        // Passing &box as context drops the call if the box is gone first, which keeps the
        // captured reference valid.
        QTimer::singleShot(0, &box, [&box] {
            apply_one_shot_titlebar(&box);
            force_dialog_initial_front(&box);
        });
        switch (box.exec()) {
            case QMessageBox::Yes: return PromptAnswer::Yes;
            case QMessageBox::No: return PromptAnswer::No;
            case QMessageBox::Ok: return PromptAnswer::Ok;
            // Results other than the three above are reported as Cancel.
            default: return PromptAnswer::Cancel;
        }
    } catch (...) {
        log_swallowed_exception("Settings prompt failed", {{"title", title}});
        // The caller gets a usable answer instead of an exception, the same one as without a
        // display.
        return headless_answer(kind);
    }
}

// nullopt means that the user cancelled, which Qt reports as an empty path. A hook is not told the
// start folder.
std::optional<std::string> choose_folder(QWidget* parent, const std::string& title, const std::string& start) {
    if (auto& hook = chooser_hook()) return hook("folder", title);
    const QString dir = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title),
                                                          QString::fromStdString(start));
    if (dir.isEmpty()) return std::nullopt;
    return dir.toStdString();
}

std::optional<std::string> choose_font_file(QWidget* parent, const std::string& title) {
    if (auto& hook = chooser_hook()) return hook("file", title);
    // Two filters separated by ";;", the font types first. The second lets any file through, so
    // the caller cannot rely on the extension.
    const QString filter = QStringLiteral("Font (*.ttf *.ttc *.otf);;All Files (*)");
    const QString file = QFileDialog::getOpenFileName(parent, QString::fromStdString(title), QString(), filter);
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
}

}  // namespace ludra
