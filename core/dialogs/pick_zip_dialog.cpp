// SPDX-License-Identifier: MIT
#include "core/dialogs/pick_zip_dialog.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/i18n/i18n.hpp"

#include <QFileDialog>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace ludra {

std::string pick_zip_dialog() {
    log_info("import: pick zip dialog requested");
    std::string chosen;
    try {
        // A hidden owner that stays on top, so the chooser does not open
        // behind the browser that asked for it.
        auto owner = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        owner->setAttribute(Qt::WA_DontShowOnScreen, true);
        QFileDialog dialog(owner.get(), QString::fromStdString(t("import.pick_zip_title")), QString(),
                           QStringLiteral("Zip (*.zip);;All Files (*)"));
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setObjectName(QStringLiteral("pick_zip"));
        if (auto answer = take_dialog_answer("pick_zip")) {
            QTimer::singleShot(answer->delay_ms, &dialog, [&dialog, answer] {
                if (answer->action == "ok" && answer->text) {
                    dialog.selectFile(QString::fromStdString(*answer->text));
                    QMetaObject::invokeMethod(&dialog, "accept");
                } else {
                    dialog.reject();
                }
            });
        }
        QTimer::singleShot(0, &dialog, [&dialog] { notify_dialog_shown("pick_zip", &dialog); });
        if (dialog.exec() == QDialog::Accepted) {
            const QStringList files = dialog.selectedFiles();
            if (!files.isEmpty()) chosen = files.first().toStdString();
        }
    } catch (const std::exception& e) {
        log_error("import: pick zip dialog failed", {{"error", utf8_prefix(e.what(), 300)}});
        chosen.clear();
    }
    log_info("import: pick zip dialog closed", {{"chosen", chosen.empty() ? "false" : "true"}});
    return chosen;
}

}  // namespace ludra
