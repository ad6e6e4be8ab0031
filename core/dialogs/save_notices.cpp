// SPDX-License-Identifier: MIT
#include "core/dialogs/save_notices.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/browser/chrome_process.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>


namespace ludra {
namespace {

// Shows the small window that ends a save, and the box that tells how to get PDF support.
// show_save_complete_notice() builds the window and waits in run() until close_notice() ends it;
// the timers, the close box and reject() all lead there. Without a note, two timers race: the
// closing delay and a repeated browser check. Both sit in jobs_, so whichever closes the window
// cancels the other. Both show functions catch and log exceptions, so a failed notice does not
// reach the caller.
class SaveCompleteNotice : public RecipeDialog {
public:
    explicit SaveCompleteNotice(SaveNoticeOptions options) : options_(std::move(options)), jobs_(this) {
        setObjectName(QStringLiteral("save_complete_notice"));
        prepare_dialog_window(this, {QString::fromStdString(t("continue.title", "Ludra")), false, dialogs_p::kProgressPopupGeometry});
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(48, 24, 48, 24);
        auto* text = new QLabel(QString::fromStdString(t("continue.saved_notice")), this);
        text->setObjectName(QStringLiteral("notice_label"));
        text->setContentsMargins(24, 14, 24, 14);
        text->setAlignment(Qt::AlignCenter);
        root->addWidget(text);
        if (!options_.note.empty()) {
            auto* note = new QLabel(QString::fromStdString(options_.note), this);
            note->setObjectName(QStringLiteral("note_label"));
            // Plain text keeps characters such as < or & in the note literal, where Qt could
            // otherwise take the string for rich text.
            note->setTextFormat(Qt::PlainText);
            note->setWordWrap(true);
            note->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            note->setContentsMargins(24, 0, 24, 14);
            note->setMinimumWidth(420);
            note->setMaximumWidth(480);
            root->addWidget(note);
        }
        fix_foregrounds_best_effort(this);
        // The layout must be settled before the size is worked out and then frozen by
        // setFixedSize(); the optional note changes the height needed.
        layout()->activate();
        apply_floor_geometry(this, dialogs_p::kProgressPopupGeometry, 520, 120);
        setFixedSize(size());
    }

    void run() {
        show();
        finish_dialog_show(this);
        // A note must be read: it stays longer, also when the browser has gone
        // (after a closed tab the save is the last thing the program does).
        if (options_.note.empty()) {
            jobs_.after(options_.close_after_ms, [this] { close_notice(true); });
            watch_browser();
        } else {
            log_info("Save notice shows a note", {{"note", options_.note}});
            jobs_.after(options_.note_close_after_ms, [this] { close_notice(true); });
        }
        notify_dialog_shown("save_complete_notice", this);
        wait_for_dialog(this);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The event is refused so that Qt does not hide the window by itself; close_notice()
        // stores the geometry and ends the dialog through done().
        event->ignore();
        close_notice(true);
    }
    void reject() override { close_notice(true); }

private:
    // One check per timer shot, which arms the next one itself. With the defaults it looks at 500,
    // 1000 and 1500 ms, and the 2000 ms delay ends the chain.
    void watch_browser() {
        jobs_.after(options_.browser_check_ms, [this] {
            // Stays true when the test throws, so a failing check counts as a living browser and
            // the notice runs its normal time.
            bool alive = true;
            try {
                alive = options_.browser_alive ? options_.browser_alive() : browser_alive();
            } catch (...) {
                log_swallowed_exception("Ignored failure in ?");
            }
            if (!alive) {
                close_notice(false);
                return;
            }
            watch_browser();
        });
    }

    // The is_done() test makes a second call harmless. `store` is false when the browser went
    // away: the position is then not saved.
    void close_notice(bool store) {
        if (is_done()) return;
        jobs_.cancel_all();
        if (store) store_window_geometry(this, dialogs_p::kProgressPopupGeometry);
        done(QDialog::Accepted);
    }

    SaveNoticeOptions options_;
    DialogAfterJobs jobs_;
};

}  // namespace

void show_save_complete_notice(const SaveNoticeOptions& options) {
    try {
        if (!widget_application_here()) return;
        SaveCompleteNotice notice(options);
        notice.run();
    } catch (...) {
        log_swallowed_exception("save complete notice failed");
    }
}

std::string pdf_dependency_text() {
    // There is no installer to offer here: the box keeps the warning's first
    // line (PDF needs PDF support) and the manual-install part of the
    // installer's failure text, which names the packages to install.
    const std::string warn = t("pdf.warn.message");
    const std::string manual = t("settings.pdf.install.fail");
    const auto first_line = warn.find('\n');
    const auto paragraph = manual.find("\n\n");
    // Without a line break in the warning or a blank line in the manual text the two cannot be
    // joined, so the whole failure text is returned.
    if (first_line == std::string::npos || paragraph == std::string::npos) return manual;
    // The +2 skips the blank line's two newlines. A warning of lines A and B and a manual text of
    // paragraphs C and D give A, a blank line, then D.
    return warn.substr(0, first_line) + "\n\n" + manual.substr(paragraph + 2);
}

void show_pdf_dependency_warning() {
    try {
        // The box is kept above the browser and registered like every dialog.
        show_ui_messagebox("showwarning", t("pdf.warn.title", "Ludra"), pdf_dependency_text());
    } catch (...) {
        log_swallowed_exception("PDF dependency warning failed");
    }
}

}  // namespace ludra
