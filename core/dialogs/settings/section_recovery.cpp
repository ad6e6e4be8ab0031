// SPDX-License-Identifier: MIT
// Auto recovery: the crash-buffer switch and its details sub-dialog (keep
// buffers for ever or for some days, the count of unsaved logs, and the
// on-demand recovery).
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ludra {
namespace {

using J = SettingsMap;

// The crash-buffer choices, shared through one shared_ptr by the section's checkbox and the
// details dialog. days is kept as text, so the field has something to show even while limited is
// off.
struct CrashState {
    bool enabled = false;
    bool limited = false;
    std::string days = "30";
};

// The days as an integer above 0; anything else is none.
std::optional<int> positive_days(const std::string& text) {
    // Six digits at most keep std::stoi within int, and the digit test rules out signs and text it
    // would throw on. " 14 " gives 14, while "0", "-3" and "1000000" give none.
    const std::string s = trim(text);
    if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int n = std::stoi(s);
    return n > 0 ? std::optional<int>(n) : std::nullopt;
}

// Stages the switch and the days together. Null stands for no limit, and
// build_crash_buffer_section() reads it back that way, since a positive integer is what turns the
// limit on.
void stage_crash_state(SettingsContext& ctx, const CrashState& s) {
    ctx.model.stage("CRASH_BUFFER_ENABLED", s.enabled);
    std::optional<int> days = s.limited ? positive_days(s.days) : std::nullopt;
    ctx.model.stage("CRASH_BUFFER_AUTO_DELETE_DAYS", days ? J(*days) : J());
}

// Edits how long crash buffers are kept. The widgets hold the pending choice, and the shared state
// is written when it is applied. opening_ is the copy that changed() compares with and on_cancel()
// puts back.
class CrashBufferDetailsDialog : public SettingsSubDialog {
public:
    CrashBufferDetailsDialog(SettingsContext& ctx, std::shared_ptr<CrashState> state)
        : SettingsSubDialog(ctx, "crash_buffer_details_dialog", "settings.crash_buffer.details_title",
                            "crash_buffer_details_dialog"),
          state_(std::move(state)), opening_(*state_) {
        build();
    }

    bool apply_changes() override {
        // The section's checkbox handler holds the same object, so a later toggle there stages the
        // mode and days chosen here. The enabled flag is passed on as the section last set it.
        state_->limited = limited_->isChecked();
        state_->days = trim(days_->text().toStdString());
        stage_crash_state(ctx_, *state_);
        opening_ = *state_;
        return true;
    }

protected:
    // Compares the mode and the trimmed days. The enabled flag is left out because this dialog has
    // no control for it.
    bool changed() const override {
        return limited_->isChecked() != opening_.limited || trim(days_->text().toStdString()) != opening_.days;
    }
    void on_cancel() override {
        // The section keeps the mode and days it had when this opened.
        *state_ = opening_;
    }

private:
    void build() {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(16, 12, 16, 10);
        v->setSpacing(6);
        QLabel* hint = ctx_.label("settings.crash_buffer.hint", this);
        hint->setWordWrap(true);
        hint->setMaximumWidth(440);
        ctx_.grey(hint);
        v->addWidget(hint);
        unlimited_ = new QRadioButton(tq("settings.crash_buffer.auto_delete.unlimited"), this);
        unlimited_->setObjectName(QStringLiteral("crash_unlimited"));
        ctx_.on_relabel(unlimited_, [this] { unlimited_->setText(tq("settings.crash_buffer.auto_delete.unlimited")); });
        v->addWidget(unlimited_);
        auto* row = new QHBoxLayout();
        row->setSpacing(6);
        limited_ = new QRadioButton(tq("settings.crash_buffer.auto_delete.limited"), this);
        limited_->setObjectName(QStringLiteral("crash_limited"));
        ctx_.on_relabel(limited_, [this] { limited_->setText(tq("settings.crash_buffer.auto_delete.limited")); });
        days_ = new QLineEdit(qs(state_->days), this);
        days_->setObjectName(QStringLiteral("crash_days"));
        days_->setMaximumWidth(ctx_.char_width(8));
        row->addWidget(limited_);
        row->addWidget(days_);
        row->addStretch(1);
        v->addLayout(row);
        auto* group = new QButtonGroup(this);
        group->addButton(unlimited_);
        group->addButton(limited_);
        (state_->limited ? limited_ : unlimited_)->setChecked(true);
        // Set by hand, because the toggled handler that normally does this is connected further
        // down and misses the first setChecked().
        days_->setEnabled(state_->limited);
        info_ = new QLabel(this);
        info_->setObjectName(QStringLiteral("crash_unsaved_count"));
        ctx_.grey(info_);
        v->addWidget(info_);
        ctx_.on_relabel(info_, [this] { refresh_count(); });
        refresh_count();
        v->addStretch(1);

        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(4);
        QPushButton* check = ctx_.button("settings.crash_buffer.check_now", this);
        check->setObjectName(QStringLiteral("crash_check_now"));
        set_button_colour_role(check, "secondary");
        // Without a recovery function the button stays visible but can't be pressed.
        check->setEnabled(static_cast<bool>(ctx_.model.config().check_unsaved_logs_fn));
        buttons->addWidget(check);
        buttons->addStretch(1);
        QPushButton* save = ctx_.button("settings.crash_buffer.details_save", this, 10);
        save->setObjectName(QStringLiteral("details_save"));
        QPushButton* cancel = ctx_.button("settings.crash_buffer.details_cancel", this, 10);
        cancel->setObjectName(QStringLiteral("details_cancel"));
        set_button_colour_role(cancel, "secondary");
        buttons->addWidget(save);
        buttons->addWidget(cancel);
        v->addLayout(buttons);

        QObject::connect(limited_, &QRadioButton::toggled, this, [this](bool on) {
            days_->setEnabled(on);
            refresh_count();
        });
        QObject::connect(days_, &QLineEdit::textEdited, this, [this](const QString&) { refresh_count(); });
        QObject::connect(check, &QPushButton::clicked, this, [this] {
            // The count is taken again after the recovery function returns, since it may have used
            // up some of the unsaved logs.
            run_guarded([this] {
                if (auto& fn = ctx_.model.config().check_unsaved_logs_fn) fn(this);
                refresh_count();
            });
        });
        QObject::connect(save, &QPushButton::clicked, this, [this] { run_guarded([this] { save_and_close(); }); });
        QObject::connect(cancel, &QPushButton::clicked, this, [this] { run_guarded([this] { cancel_and_close(); }); });
        fix_foregrounds_best_effort(this);
        // Activating the layout first makes sizeHint() count the widgets just added. The height
        // then follows the content, with 280 as the least.
        layout()->activate();
        setFixedSize(QSize(520, std::max(280, sizeHint().height())));
        const std::string def = default_geom_primary_center(width(), height());
        sanitize_saved_geom_or_reset(geometry_name_, def);
        if (auto g = parse_geometry(get_window_geometry(geometry_name_).value_or(def))) move(g->x, g->y);
    }

    // Asks the configuration for the count on each call, so it also runs at every keystroke in the
    // days field. With no count function the label is blank, while a count of 0 is still shown as
    // a number. A failure blanks the label and is logged, and the dialog stays usable.
    void refresh_count() {
        try {
            std::optional<int> n;
            if (auto& fn = ctx_.model.config().unsaved_log_count_fn) n = fn();
            info_->setText(n ? qs(fill(t("settings.crash_buffer.unsaved_log_count"), {{"n", std::to_string(*n)}}))
                             : QString());
        } catch (...) {
            info_->clear();
            log_swallowed_exception("Unsaved crash buffers could not be counted");
        }
    }

    // Has to be declared before opening_, whose initialiser dereferences it; members are
    // initialised in the order of declaration.
    std::shared_ptr<CrashState> state_;
    CrashState opening_;
    QRadioButton* unlimited_ = nullptr;
    QRadioButton* limited_ = nullptr;
    QLineEdit* days_ = nullptr;
    QLabel* info_ = nullptr;
};

// Holds the state of the section built last, so that open_crash_buffer_details_dialog() can reach
// it without the checkbox or button. It is empty until a section has been built.
std::shared_ptr<CrashState>& section_state() {
    static std::shared_ptr<CrashState> s;
    return s;
}

}  // namespace

// Turns the persisted values into a fresh CrashState and hands the same pointer to the checkbox,
// the details button and section_state().
void build_crash_buffer_section(SettingsContext& ctx) {
    auto state = std::make_shared<CrashState>();
    const J& p = ctx.model.persisted();
    state->enabled = p.contains("CRASH_BUFFER_ENABLED") && str_bool(p["CRASH_BUFFER_ENABLED"]);
    if (p.contains("CRASH_BUFFER_AUTO_DELETE_DAYS")) {
        const J& d = p["CRASH_BUFFER_AUTO_DELETE_DAYS"];
        // A stored 14 gives limited with "14" in the field. Null, 0, a negative number or a string
        // leaves the defaults: no limit, and "30" waiting in the field.
        if (d.is_number_integer() && d.get<long long>() > 0) {
            state->limited = true;
            state->days = std::to_string(d.get<long long>());
        }
    }
    section_state() = state;
    ctx.model.set_bool_var("CRASH_BUFFER_ENABLED", state->enabled);
    QCheckBox* box = ctx.check("settings.crash_buffer.enabled", state->enabled);
    box->setObjectName(QStringLiteral("crash_buffer_enabled"));
    auto* right = new QWidget(ctx.content);
    auto* h = new QHBoxLayout(right);
    h->setContentsMargins(8, 0, 0, 0);
    QPushButton* details = ctx.button("settings.crash_buffer.details_button", right, 14);
    details->setObjectName(QStringLiteral("crash_buffer_details_button"));
    h->addWidget(details);
    ctx.add_row(box, right, 6, 2);
    // The lambda keeps its own shared_ptr, so the state lives at least as long as the connection.
    // Each toggle stages the days again together with the switch.
    QObject::connect(box, &QCheckBox::toggled, box, [&ctx, state](bool on) {
        state->enabled = on;
        ctx.model.set_bool_var("CRASH_BUFFER_ENABLED", on);
        stage_crash_state(ctx, *state);
    });
    QObject::connect(details, &QPushButton::clicked, details, [&ctx, state] {
        // One dialog at a time: a second would edit the same CrashState with an opening_ copy of
        // its own, and cancelling it could undo what the first had applied.
        if (QWidget* open = ctx.find_child_dialog(QStringLiteral("crash_buffer_details_dialog"))) {
            open->raise();
            open->activateWindow();
            return;
        }
        try {
            (new CrashBufferDetailsDialog(ctx, state))->show_in_front();
        } catch (const std::exception& e) {
            log_warning("Auto-recovery details could not be opened", {{"error", e.what()}});
        }
    });
}

// Opens the details without a click on the section's button. It does nothing before the section
// has been built or while the dialog is already open.
void open_crash_buffer_details_dialog(SettingsContext& ctx) {
    if (auto state = section_state()) {
        if (ctx.find_child_dialog(QStringLiteral("crash_buffer_details_dialog"))) return;
        (new CrashBufferDetailsDialog(ctx, state))->show_in_front();
    }
}

}  // namespace ludra
