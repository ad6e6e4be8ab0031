// SPDX-License-Identifier: MIT
#include "core/dialogs/update_notice_dialog.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/modal_window.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/platform.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "core/update/update_check.hpp"

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace ludra {
namespace {

using dialogs_p::qs;

// Builds and runs the modal window that announces a newer version from a JSON manifest. The
// constructor reads the manifest into labels and store buttons, place_and_show() sizes and shows
// the window, and run() blocks until finish() has closed it, then hands back the state of the
// silence box. Close, the window's close button and Escape all end in finish(), so the box is read
// in one place. The function that opens store pages is shared by the whole process and guarded by
// a mutex.
constexpr const char* kUpdateNoticeGeometry = "update_notice_dialog";
constexpr int kFloorWidth = 420;
constexpr int kFloorHeight = 200;

// Guards g_opener, which one thread may replace while another is opening a page.
std::mutex g_opener_mutex;
UrlOpener g_opener;

// Store pages are web pages: an address of any other kind (a local file, a
// program's scheme) from a manifest is never handed to the desktop.
bool is_https_address(const std::string& url) {
    const QUrl u(qs(url), QUrl::StrictMode);
    // The scheme is compared without regard to case, and an https address without a host is
    // refused as well.
    return u.isValid() && u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !u.host().isEmpty();
}

// False means either that the address was refused or that the opener reported failure; the click
// handler logs both the same way.
bool open_url(const std::string& url) {
    if (!is_https_address(url)) {
        log_warning("update notice: a store address that is not https was ignored", {{"url", url}});
        return false;
    }
    UrlOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        // The opener is copied under the lock and called after its release, so an opener that
        // itself calls set_update_url_opener() does not deadlock.
        opener = g_opener;
    }
    if (opener) return opener(url);
    return QDesktopServices::openUrl(QUrl(qs(url)));
}

// A missing key, a value that is not a string and a blank string all give "", so callers need only
// one emptiness test.
std::string text_member(const nlohmann::json& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// The summary in the interface language, else Japanese, else English.
std::string summary_of(const nlohmann::json& manifest) {
    // With the language "en" the order is summary_en, summary_ja, summary_en; the repeated key
    // costs a lookup and changes nothing. A blank summary falls through to the next key.
    for (const std::string& key : {"summary_" + get_lang(), std::string("summary_ja"), std::string("summary_en")}) {
        std::string s = text_member(manifest, key);
        if (!s.empty()) return s;
    }
    return {};
}

class UpdateNotice : public RecipeDialog {
public:
    // With a parent this is a dialog that blocks only that parent's window; without one it is a
    // top-level window of its own.
    UpdateNotice(const nlohmann::json& manifest, const std::string& current, QWidget* parent)
        : RecipeDialog(parent, parent ? Qt::Dialog : Qt::Window), jobs_(this) {
        setObjectName(QStringLiteral("update_notice_dialog"));
        if (parent) setWindowModality(Qt::WindowModal);
        prepare_dialog_window(this, {qs(t("update.notice.title", "Ludra")), false, kUpdateNoticeGeometry});

        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(14, 12, 14, 12);
        root->setSpacing(10);

        const std::string latest = text_member(manifest, "latest_version");
        auto* header = new QLabel(
            qs(fill(t("update.notice.header"), {{"latest", latest}, {"current", current.empty() ? "?" : current}})),
            this);
        header->setObjectName(QStringLiteral("header_label"));
        // Manifest text goes into this label. Without PlainText, Qt would guess the format and
        // could render markup found in it.
        header->setTextFormat(Qt::PlainText);
        header->setWordWrap(true);
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        root->addWidget(header);

        if (const std::string summary = summary_of(manifest); !summary.empty()) {
            auto* label = new QLabel(qs(summary), this);
            label->setObjectName(QStringLiteral("summary_label"));
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            root->addWidget(label);
        }

        // One row per store: the manifest key holding its address, the translation key of its
        // label and the object name of its button. The order of the table is the order of the
        // buttons.
        struct Store {
            const char* member;
            const char* key;
            const char* name;
        };
        static const Store stores[] = {{"booth_url", "update.notice.booth", "booth_button"},
                                       {"lemonsqueezy_url", "update.notice.lemonsqueezy", "lemonsqueezy_button"},
                                       {"github_url", "update.notice.github", "github_button"}};
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        std::vector<QPushButton*> buttons;
        for (const auto& store : stores) {
            const std::string url = text_member(manifest, store.member);
            if (url.empty()) continue;
            // Checked here so that a refused address gets no button at all; open_url() checks
            // again before opening.
            if (!is_https_address(url)) {
                log_warning("update notice: a store address that is not https was ignored",
                            {{"store", store.member}, {"url", url}});
                continue;
            }
            auto* b = new QPushButton(qs(t(store.key)), this);
            b->setObjectName(QString::fromLatin1(store.name));
            // Push buttons in a QDialog are auto-default unless told otherwise. Turning that off
            // leaves Enter to the Close button.
            b->setAutoDefault(false);
            b->setToolTip(qs(url));
            // The address is captured by value because the loop variable is gone by the time of a
            // click.
            QObject::connect(b, &QPushButton::clicked, this, [url] {
                run_guarded([&url] {
                    if (!open_url(url)) log_warning("update notice: the store page did not open", {{"url", url}});
                });
            });
            buttons.push_back(b);
        }
        for (auto* b : buttons) {
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            row->addWidget(b, 1);
        }
        store_buttons_ = buttons;
        if (!buttons.empty()) {
            // Adding the row to the root layout passes its ownership on; until then it has no
            // parent.
            root->addLayout(row);
            auto* hint = new QLabel(qs(t("update.notice.choose_store_hint")), this);
            hint->setObjectName(QStringLiteral("hint_label"));
            hint->setTextFormat(Qt::PlainText);
            hint->setWordWrap(true);
            hint->setStyleSheet(QStringLiteral("color: #777777;"));
            root->addWidget(hint);
        } else {
            // With no usable store the row never got an owner, so it is deleted by hand.
            delete row;
        }

        dismiss_ = new QCheckBox(qs(t("update.notice.dismiss_checkbox")), this);
        dismiss_->setObjectName(QStringLiteral("dismiss_checkbox"));
        dismiss_->setChecked(false);
        root->addWidget(dismiss_);

        auto* bottom = new QHBoxLayout();
        bottom->addStretch(1);
        close_ = new QPushButton(qs(t("update.notice.close")), this);
        close_->setObjectName(QStringLiteral("close_button"));
        close_->setDefault(true);
        QObject::connect(close_, &QPushButton::clicked, this, [this] { finish(); });
        bottom->addWidget(close_);
        root->addLayout(bottom);
        fix_foregrounds_best_effort(this);
    }

    // The order matters: the button widths feed the layout, the layout feeds the geometry, and the
    // size is frozen only after that. Label widths of 90, 120 and 100 give all three buttons a
    // minimum of 120.
    void place_and_show() {
        // Equal widths: each as wide as the widest label needs once the
        // theme is applied, sharing what is left alike.
        int widest = 0;
        for (auto* b : store_buttons_) widest = std::max(widest, b->sizeHint().width());
        for (auto* b : store_buttons_) b->setMinimumWidth(widest);
        // Recomputes the layout now rather than on a later event, so the geometry step sees the
        // new minimum widths.
        layout()->activate();
        apply_floor_geometry(this, kUpdateNoticeGeometry, kFloorWidth, kFloorHeight);
        setFixedSize(size());  // not resizable
        if (!isVisible()) show();
        finish_dialog_show(this);
        set_window_icon_delayed(this, 50);
    }

    bool run() {
        run_modal_window(this, "update_notice", [this](const DialogAnswer& answer) {
            // The action is copied into the delayed job, since the answer is only a reference that
            // may not outlive this callback.
            jobs_.after(answer.delay_ms, [this, action = answer.action] {
                log_info("Dialog test seam answers update_notice", {{"action", action}});
                // Any action other than "ok" leaves the box as it is and just closes.
                if (action == "ok") dismiss_->setChecked(true);
                // Clicking the real button sends a test answer down the same path as a user's
                // click.
                close_->click();
            });
        });
        return silenced_;
    }

    // Never smaller than the notice's floor size.
    QSize sizeHint() const override { return RecipeDialog::sizeHint().expandedTo(QSize(kFloorWidth, kFloorHeight)); }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The event is refused so that Qt does not close the window by itself; finish() ends the
        // dialog through done().
        event->ignore();
        finish();
    }
    // QDialog calls this for Escape. It does not discard the choice: a ticked box counts here too.
    void reject() override { finish(); }

private:
    // Runs its steps once, however many ways of closing arrive. Pending jobs are cancelled so that
    // no delayed answer acts on a finished dialog, and the geometry is stored before done() hides
    // the window.
    void finish() {
        if (is_done()) return;
        silenced_ = dismiss_->isChecked();
        jobs_.cancel_all();
        store_window_geometry(this, kUpdateNoticeGeometry);
        done(QDialog::Accepted);
    }

    DialogAfterJobs jobs_;
    std::vector<QPushButton*> store_buttons_;
    QCheckBox* dismiss_ = nullptr;
    QPushButton* close_ = nullptr;
    bool silenced_ = false;
};

}  // namespace

bool show_update_notice_dialog(const nlohmann::json& manifest, const std::string& current, QWidget* parent) {
    if (!widget_application_here()) throw std::runtime_error("no widget application");
    // Held by a unique_ptr, so the window is also destroyed when showing or running it throws.
    auto notice = std::make_unique<UpdateNotice>(manifest, current, parent);
    notice->place_and_show();
    const bool silenced = notice->run();
    notice.reset();
    return silenced;
}

// An empty opener brings back the desktop's default browser, because open_url() tests for one
// before calling it.
void set_update_url_opener(UrlOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

void install_update_notice_ui() {
    set_update_notice_ui([](const nlohmann::json& manifest, const std::string& current) {
        // Without a display nobody could close it, and the start would wait for ever.
        if (!platform::has_display()) throw std::runtime_error("no display");
        return show_update_notice_dialog(manifest, current, nullptr);
    });
}

}  // namespace ludra
