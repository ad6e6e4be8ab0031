// SPDX-License-Identifier: MIT
#include "core/dialogs/pick_zip_dialog.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/i18n/i18n.hpp"

#include <QFileDialog>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

namespace ludra {

// Runs a modal file chooser and returns the chosen path as UTF-8, or an empty string. A scripted
// answer is taken before exec() and applied by a timer inside its event loop, so it closes the
// same dialog a user would. Failures derived from std::exception are logged and end as an empty
// string.
std::string pick_zip_dialog() {
    log_info("import: pick zip dialog requested");
    std::string chosen;
    try {
        // A hidden owner that stays on top, so the chooser does not open
        // behind the browser that asked for it.
        auto owner = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        owner->setAttribute(Qt::WA_DontShowOnScreen, true);
        // The dialog lives on the stack but has a parent. Declared after the owner, it is
        // destroyed first and leaves the owner's child list, so the owner never tries to delete
        // it.
        QFileDialog dialog(owner.get(), QString::fromStdString(t("import.pick_zip_title")), QString(),
                           QStringLiteral("Zip (*.zip);;All Files (*)"));
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setObjectName(QStringLiteral("pick_zip"));
        // Tests answer through the seam: the named file, as if the user had picked it.
        std::optional<std::string> seam_choice;
        if (auto answer = take_dialog_answer("pick_zip")) {
            QTimer::singleShot(answer->delay_ms, &dialog, [&dialog, &seam_choice, answer] {
                // "ok" without a text leaves the choice empty and so rejects, like a cancel.
                if (answer->action == "ok" && answer->text) seam_choice = *answer->text;
                // done() is protected in QFileDialog but public in QDialog, hence the cast; the
                // virtual call still reaches the file dialog's version.
                static_cast<QDialog&>(dialog).done(seam_choice ? QDialog::Accepted : QDialog::Rejected);
            });
        }
        QTimer::singleShot(0, &dialog, [&dialog] { notify_dialog_shown("pick_zip", &dialog); });
        if (dialog.exec() == QDialog::Accepted) {
            const QStringList files = dialog.selectedFiles();
            if (seam_choice) chosen = *seam_choice;
            else if (!files.isEmpty()) chosen = files.first().toStdString();
        }
    } catch (const std::exception& e) {
        log_error("import: pick zip dialog failed", {{"error", utf8_prefix(e.what(), 300)}});
        chosen.clear();
    }
    log_info("import: pick zip dialog closed", {{"chosen", chosen.empty() ? "false" : "true"}});
    return chosen;
}

}  // namespace ludra
