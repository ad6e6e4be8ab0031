// SPDX-License-Identifier: MIT
#include "core/dialogs/settings/settings_dialog.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/modal_window.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ludra {
namespace {

// Shows the settings window as a modal dialog and reports whether its values were saved. The show
// function builds one window, places it from its stored geometry, runs it, and reads the result
// before deleting it. The sections write into a shared context that refers to the window's model.
// Closing goes through a save path, which merges the model's values into freshly loaded settings,
// or a cancel path, which puts the environment and the theme back. Both end in one closing step
// that sets a flag, so later close requests pass straight through. An application-wide event
// filter handles wheel scrolling and focus release while the window exists.
constexpr const char* kGeometryName = "settings_ui";
constexpr int kDefaultWidth = 840;

class SettingsWindow;
// Holds the one open window. The QPointer turns null by itself when the window is destroyed, so a
// later opening never sees a stale pointer.
QPointer<SettingsWindow>& current() {
    static QPointer<SettingsWindow> w;
    return w;
}

// The window's default size: 840 wide, the smaller of 720 and 85 % of the screen high.
QSize default_size() {
    // The work area is preferred, as it leaves out task bars. A height of 800 gives 680, and 1000
    // would give 850 but is cut to 720. An unknown height (0) keeps 720, and very low screens
    // still get 200.
    const ScreenMetrics m = screen_metrics();
    const int screen_h = m.primary_work_area ? m.primary_work_area->height() : m.primary_screen_size.height();
    int h = 720;
    if (screen_h > 0) h = std::min(720, static_cast<int>(std::floor(screen_h * 0.85)));
    return QSize(kDefaultWidth, std::max(200, h));
}

// Call build(), place_and_show() and run() once each, in that order. build() sets the context
// pointers, the buttons and the popup that the later methods use without checking for null.
class SettingsWindow : public RecipeDialog {
public:
    // ctx_ keeps a reference to model_, so model_ must be declared before it: members are built in
    // that order and destroyed in reverse.
    SettingsWindow(QWidget* parent, const DialogConfig& config)
        : RecipeDialog(parent), model_(config, load_settings()), ctx_{model_}, jobs_(this) {
        setObjectName(QStringLiteral("settings_window"));
        current() = this;
    }

    ~SettingsWindow() override {
        // Sub-dialogs are child widgets, which QWidget deletes only after
        // this window's members are gone; they reach back into ctx_, so they
        // go first.
        std::vector<QPointer<QWidget>> children;
        // Works on a copy, so the loop stays valid even if a sub-dialog's destructor changes the
        // list. An entry already deleted reads as null, and deleting null does nothing.
        for (const auto& c : ctx_.child_dialogs) children.push_back(c.window);
        for (const auto& w : children) delete w.data();
        // An id of 0 means that build() never registered a listener.
        if (lang_listener_) remove_lang_listener(lang_listener_);
        if (qApp) qApp->removeEventFilter(this);
    }

    void build() {
        model_.align_environment();
        prepare_dialog_window(this, {tq("settings.title"), true, kGeometryName});
        // The context's root, content, grid and popup are set before the first section is built,
        // because the sections work through them.
        ctx_.root = this;
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(8, 8, 8, 0);
        root->setSpacing(0);

        scroll_ = new QScrollArea(this);
        scroll_->setObjectName(QStringLiteral("settings_scroll"));
        scroll_->setWidgetResizable(true);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        auto* content = new QWidget(scroll_);
        content->setObjectName(QStringLiteral("settings_content"));
        // Lets the empty page take the focus on a click, which eventFilter() also relies on as a
        // place to move the focus to.
        content->setFocusPolicy(Qt::ClickFocus);
        auto* grid = new QGridLayout(content);
        grid->setContentsMargins(24, 4, 24, 4);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(0);
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 0);
        ctx_.content = content;
        ctx_.grid = grid;
        ctx_.popup = new InvalidCharsPopup(this);

        build_language_section(ctx_);
        build_appearance_section(ctx_);
        ctx_.add_separator();
        build_save_location_section(ctx_);
        build_output_formats_section(ctx_);
        ctx_.add_separator();
        build_quick_bool_section(ctx_);
        // A failure in this section is logged and the rest of the window is still built. The other
        // sections have no such net: an exception from them leaves build().
        try {
            build_crash_buffer_section(ctx_);
        } catch (const std::exception& e) {
            log_warning("Auto-recovery settings could not be built", {{"error", e.what()}});
        }
        build_title_settings_section(ctx_);
        build_body_settings_section(ctx_);
        ctx_.add_separator();
        // The advanced section ("Require restart to take effect") has no
        // switches in this edition and adds nothing.
        build_update_check_section(ctx_);
        // The row after the sections takes all spare height, so the rows above stay together at
        // the top of a tall window.
        grid->setRowStretch(ctx_.row, 1);
        // The content is handed over only after its layout is filled, since a scroll area expects
        // a widget that already has its layout.
        scroll_->setWidget(content);
        root->addWidget(scroll_, 1);

        auto* rule = new QFrame(this);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        rule->setStyleSheet(QStringLiteral("color: #dddddd;"));
        auto* rule_box = new QHBoxLayout();
        rule_box->setContentsMargins(16, 2, 16, 0);
        rule_box->addWidget(rule);
        root->addLayout(rule_box);

        auto* buttons = new QHBoxLayout();
        buttons->setContentsMargins(16, 6, 16, 10);
        buttons->setSpacing(6);
        buttons->addStretch(1);
        apply_ = ctx_.button("settings.apply_and_close", this, 16);
        apply_->setObjectName(QStringLiteral("apply_button"));
        cancel_ = ctx_.button("common.cancel", this, 16);
        cancel_->setObjectName(QStringLiteral("cancel_button"));
        set_button_colour_role(cancel_, "secondary");
        buttons->addWidget(apply_);
        buttons->addWidget(cancel_);
        buttons->addStretch(1);
        root->addLayout(buttons);
        // false means that the user has not yet been asked about open sub-dialogs, so
        // apply_and_close() asks.
        QObject::connect(apply_, &QPushButton::clicked, this, [this] { run_guarded([this] { apply_and_close(false); }); });
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { run_guarded([this] { cancel(); }); });

        ctx_.on_relabel(this, [this] {
            setWindowTitle(tq("settings.title"));
            apply_one_shot_titlebar(this);
        });
        // The guard makes a late call harmless once the window is gone. The preview is refreshed
        // after the relabelling, so it is built when the new texts are in place.
        lang_listener_ = add_lang_listener([guard = QPointer<SettingsWindow>(this)](const std::string&) {
            if (guard) guard->ctx_.relabel_all();
            if (guard && guard->ctx_.update_preview) guard->ctx_.update_preview();
        });
        // Installed on the application, so it sees the events of all widgets, those of sub-dialogs
        // included; belongs_here() then narrows them down.
        qApp->installEventFilter(this);
        fix_foregrounds_best_effort(this);
        if (ctx_.update_preview) ctx_.update_preview();
    }

    void place_and_show() {
        const QSize def = default_size();
        const std::string def_geom = default_geom_primary_center(def.width(), def.height());
        sanitize_saved_geom_or_reset(kGeometryName, def_geom);
        // The default geometry is the starting point, and the position 0,0 is used only if even
        // that text cannot be parsed.
        WindowGeometry g = parse_geometry(def_geom).value_or(WindowGeometry{def.width(), def.height(), 0, 0});
        bool stored_position = false;
        if (auto stored = get_window_geometry(kGeometryName)) {
            if (auto s = parse_geometry(*stored)) {
                const ScreenMetrics m = screen_metrics();
                const QSize screen = m.primary_screen_size.isValid() && !m.primary_screen_size.isEmpty()
                                         ? m.primary_screen_size
                                         : m.virtual_screen.size();
                // A stored size that fits the screen is used whole. One that is too large in
                // either direction keeps only its position: 2000x600 at 50,40 on a 1280x800 screen
                // becomes the default size at 50,40.
                if (s->w <= screen.width() && s->h <= screen.height()) g = *s;
                else g = WindowGeometry{def.width(), def.height(), s->x, s->y};
                stored_position = true;
            }
        }
        resize(g.w, g.h);
        move(g.x, g.y);
        show();
        // A window manager may choose its own place when a window appears, so a stored position is
        // set once more after show().
        if (stored_position) set_window_pos_abs(this, g.x, g.y);
        finish_dialog_show(this);
    }

    bool run() {
        model_.forget_building();
        model_.take_close_baseline();
        // Takes the baseline a second time when the event loop first falls idle, so that effects
        // of the first events after showing are part of the starting state. It must be queued
        // before the modal run, which returns only when the window is done.
        jobs_.after_idle([this] { model_.take_close_baseline(); });
        run_modal_window(this, "settings", [this](const DialogAnswer& answer) { schedule_test_answer(answer); });
        return saved_;
    }

    void bring_to_front() {
        // show() alone would leave a minimised window minimised.
        if (isMinimized()) showNormal();
        show();
        force_dialog_initial_front(this);
    }

protected:
    // Until finish() has set closing_, a close event is refused and turned into a question.
    // Afterwards it goes to the base class, so closing cannot ask twice.
    void closeEvent(QCloseEvent* event) override {
        if (closing_) {
            RecipeDialog::closeEvent(event);
            return;
        }
        event->ignore();
        run_guarded([this] { close_request(); });
    }
    // Escape arrives here instead of in closeEvent(), and takes the same route through
    // close_request().
    void reject() override {
        if (closing_) return RecipeDialog::reject();
        run_guarded([this] { close_request(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        // Runs for each event in the application, so the cheap type test comes first. Mouse
        // presses are never consumed; they only move the focus and then go on to their widget.
        if (type != QEvent::Wheel && type != QEvent::MouseButtonPress) return false;
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || !belongs_here(w)) return false;
        if (type == QEvent::Wheel) return scroll_by_wheel(w, static_cast<QWheelEvent*>(event));
        // Focus release: a click anywhere but in a text field takes the
        // focus from the field, so the field commits its value.
        if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QTextEdit*>(w) && !qobject_cast<QAbstractSpinBox*>(w) &&
            !(qobject_cast<QComboBox*>(w) && static_cast<QComboBox*>(w)->isEditable())) {
            // Acts only when the focused line edit is in the clicked window, so a click in a
            // sub-dialog leaves a field of the settings window alone. In a sub-dialog the window
            // itself takes the focus, as it has no content area known here.
            if (QWidget* f = QApplication::focusWidget(); f && qobject_cast<QLineEdit*>(f) && f->window() == w->window())
                f->window() == this ? ctx_.content->setFocus(Qt::MouseFocusReason) : w->window()->setFocus();
        }
        return false;
    }

private:
    // Climbs from window to parent window. A combo box's drop-down list in a sub-dialog leads to
    // the sub-dialog and from there to this window, so it belongs here; an unrelated window ends
    // at null.
    bool belongs_here(QWidget* w) const {
        QWidget* win = w->window();
        while (win) {
            if (win == this) return true;
            QWidget* p = win->parentWidget();
            win = p ? p->window() : nullptr;
        }
        return false;
    }

    // The wheel scrolls the page wherever the pointer is, also over a combo
    // box, whose value a stray wheel turn would otherwise change. One notch
    // (120) moves one step (the desktop's lines per notch times the bar's
    // line); finer wheels move in proportion. The event is taken here, so
    // no parent of the widget under the pointer scrolls again.
    bool scroll_by_wheel(QWidget* w, QWheelEvent* e) {
        if (!scroll_) return false;
        QScrollBar* bar = scroll_->verticalScrollBar();
        // The scroll bar handles its own wheel events.
        if (w == bar) return false;
        // An open drop-down list scrolls itself.
        if (w->window()->windowType() == Qt::Popup) return false;
        const int dy = e->angleDelta().y();
        if (dy == 0) return false;
        const int step = std::max(1, QApplication::wheelScrollLines()) * bar->singleStep();
        // With 3 lines of 20 pixels a step is 60. A fine turn of 15 adds 900, which moves 7 pixels
        // and leaves 60; the next 15 makes 960, which moves 8 and leaves 0. Division rounds
        // towards zero, so the rest keeps its sign when scrolling down.
        wheel_rest_ += dy * step;
        const int px = wheel_rest_ / 120;
        wheel_rest_ -= px * 120;
        bar->setValue(bar->value() - px);
        e->accept();
        return true;
    }

    // Sets proceed to false only when a sub-dialog is open and the question is not answered with
    // OK. With none open nothing is asked and the result is null.
    QWidget* open_children_check(bool& proceed) {
        proceed = true;
        auto children = ctx_.open_child_dialogs();
        if (children.empty()) return nullptr;
        if (settings_prompt(this, PromptKind::OkCancel, t("settings.title"), t("settings.details.open.confirm")) !=
            PromptAnswer::Ok) {
            proceed = false;
            return children.front().window;
        }
        return children.front().window;
    }

public:
    // children_confirmed is true when close_request() has already asked about open sub-dialogs,
    // which avoids a second question. Any early return leaves closing_ unset, so the window stays
    // open and the user can try again.
    void apply_and_close(bool children_confirmed) {
        if (closing_) return;
        auto children = ctx_.open_child_dialogs();
        if (!children.empty()) {
            if (!children_confirmed &&
                settings_prompt(this, PromptKind::OkCancel, t("settings.title"), t("settings.details.open.confirm")) !=
                    PromptAnswer::Ok)
                return;
            for (auto& c : children) {
                bool ok = false;
                try {
                    // A missing operation counts as a refusal, as does an exception. The first
                    // refusal stops the save, while sub-dialogs earlier in the list have already
                    // applied theirs.
                    ok = c.apply && c.apply();
                } catch (const std::exception& e) {
                    log_warning("A settings sub-dialog could not apply its changes", {{"error", e.what()}});
                }
                if (!ok) return;
            }
        }
        // Collected after the sub-dialogs have applied, so that anything they staged in the model
        // is included.
        SettingsMap values = model_.collect_values_to_write();
        try {
            // Starts from the settings as stored now and lays the window's values on top, so keys
            // that this window does not write keep their current value.
            SettingsMap fresh = load_settings();
            for (auto it = values.begin(); it != values.end(); ++it) fresh[it.key()] = it.value();
            // The window's position goes out with the same write.
            const std::string geom = window_geometry_text(this);
            if (normalise_geometry_text(geom)) {
                // Makes sure there is an object to write into. An existing one is kept, with the
                // entries of other windows.
                if (!fresh["WINDOW_GEOMETRIES"].is_object()) fresh["WINDOW_GEOMETRIES"] = SettingsMap::object();
                fresh["WINDOW_GEOMETRIES"][kGeometryName] = geom;
            }
            save_settings(fresh);
        } catch (const std::exception& e) {
            // Only the log entry is cut to 500; the prompt shows the full error text.
            log_error("Settings could not be saved", {{"error", utf8_prefix(e.what(), 500)}});
            settings_prompt(this, PromptKind::Error, t("settings.title"),
                            fill(t("settings.save_failed.dialog"), {{"error", e.what()}}));
            return;
        }
        saved_ = true;
        log_info("Settings saved from the settings window");
        // No restoring here, since the values now in the environment are the ones to keep.
        finish(QDialog::Accepted, false);
    }

    void cancel() {
        if (closing_) return;
        // The theme on screen is read before the environment is restored, so the two can be
        // compared. If darkly is showing and the restored variable is empty, the target is flatly
        // and all windows are switched back; if they match, no re-theming is needed.
        const std::string before = applied_theme(this);
        model_.restore_environment();
        const std::string theme = trim(get_env("LUDRA_TTK_THEME").value_or(""));
        const std::string restored = theme.empty() ? "flatly" : theme;
        if (before != restored) switch_theme_everywhere(ctx_, restored);
        for (auto& c : ctx_.open_child_dialogs())
            if (c.window) c.window->hide();
        // The position is kept on cancelling too. The save path instead writes it together with
        // the settings.
        store_window_geometry(this, kGeometryName);
        finish(QDialog::Rejected, true);
    }

    // Asks in two stages: first about open sub-dialogs, then about unsaved changes. Without
    // unsaved changes it still goes through cancel(), which restores the environment and stores
    // the position. Any answer other than Yes or No keeps the window open.
    void close_request() {
        if (closing_) return;
        bool proceed = true;
        open_children_check(proceed);
        if (!proceed) return;
        if (!model_.has_unsaved_changes()) {
            cancel();
            return;
        }
        switch (settings_prompt(this, PromptKind::YesNoCancel, t("settings.title"), t("settings.close.confirm.message"))) {
            case PromptAnswer::Yes: apply_and_close(true); break;
            case PromptAnswer::No: cancel(); break;
            default: break;
        }
    }

    SettingsModel& model() { return model_; }

private:
    void finish(int result, bool restore_again) {
        // Set before anything else, because done() and hide() can lead back into the close
        // handlers, which must then let the window go.
        closing_ = true;
        ctx_.popup->dismiss();
        // Drops queued work, such as the idle baseline or a pending test answer, that would
        // otherwise run on a closing window.
        jobs_.cancel_all();
        for (auto& c : ctx_.open_child_dialogs())
            if (c.window) c.window->deleteLater();
        done(result);
        hide();
        // Handlers that staged while the window went away are undone too.
        if (restore_again) model_.restore_environment();
    }

    // The changes first; the button one more delay later, so a watcher can
    // see the open window's effects (the page widget's theme).
    void schedule_test_answer(const DialogAnswer& answer) {
        // With a delay of 200 the edits are made after 200 ms and the button is clicked after 400
        // ms. Both jobs belong to jobs_, so finish() cancels whichever is still waiting. Any
        // action other than ok presses Cancel.
        jobs_.after(answer.delay_ms, [this, answer] {
            log_info("Dialog test seam answers settings", {{"action", answer.action},
                                                           {"edits", answer.text.value_or("")},
                                                           {"visible", isVisible() ? "1" : "0"}});
            if (answer.text)
                for (const std::string& edit : split(*answer.text, '|')) apply_test_edit(trim(edit));
            jobs_.after(answer.delay_ms, [this, answer] { (answer.action == "ok" ? apply_ : cancel_)->click(); });
        });
    }

    // One change made as a user would, through the window's own controls.
    void apply_test_edit(const std::string& edit) {
        // Splits at the first equals sign only, so save_dir=/tmp/a=b yields the value /tmp/a=b.
        // Text without one is ignored.
        const auto eq = edit.find('=');
        if (eq == std::string::npos) return;
        const std::string name = edit.substr(0, eq), value = edit.substr(eq + 1);
        auto combo = [&](const char* object) {
            if (auto* c = findChild<QComboBox*>(QString::fromLatin1(object))) {
                // Looks for the value among the items' data first, then among their visible texts.
                // An unknown value leaves the selection as it is.
                int i = c->findData(qs(value));
                if (i < 0) i = c->findText(qs(value));
                if (i >= 0) c->setCurrentIndex(i);
            }
        };
        auto tick = [&](const QString& object) {
            // Clicks only when the state differs, since a click toggles. Unlike setChecked(),
            // click() also emits clicked(), as a user's click would. Any value but 1 means
            // unticked.
            if (auto* c = findChild<QCheckBox*>(object); c && c->isChecked() != (value == "1")) c->click();
        };
        // The part after the prefix completes the object name: format.pdf=1 ticks the box named
        // format_pdf.
        if (name == "theme") combo("theme_combo");
        else if (name == "language") combo("language_combo");
        else if (starts_with(name, "format.")) tick(QStringLiteral("format_") + qs(name.substr(7)));
        else if (starts_with(name, "flag.")) tick(QStringLiteral("flag_") + qs(name.substr(5)));
        else if (name == "save_dir") {
            if (auto* e = findChild<QLineEdit*>(QStringLiteral("save_dir_entry"))) {
                e->setText(qs(value));
                // setText() does not emit this signal, so it is sent by hand to make the entry's
                // handlers run as after typing.
                Q_EMIT e->editingFinished();
            }
        }
    }

    SettingsModel model_;
    SettingsContext ctx_;
    DialogAfterJobs jobs_;
    QScrollArea* scroll_ = nullptr;
    int wheel_rest_ = 0;  // wheel movement not yet a whole pixel (in 1/120)
    QPushButton* apply_ = nullptr;
    QPushButton* cancel_ = nullptr;
    LangListenerId lang_listener_ = 0;
    bool saved_ = false;
    bool closing_ = false;
};

}  // namespace

QWidget* current_settings_window() { return current().data(); }

// Returns true only after a successful save. A second call while the window is open just raises it
// and returns false at once, without waiting for the outcome.
bool show_settings_panel(QWidget* parent, const DialogConfig& config) {
    if (SettingsWindow* open = current()) {
        open->bring_to_front();
        return false;
    }
    if (!widget_application_here()) {
        log_warning("Settings window needs the main thread of a widget application");
        return false;
    }
    auto window = std::make_unique<SettingsWindow>(parent, config);
    window->build();
    window->place_and_show();
    const bool saved = window->run();
    window.reset();
    return saved;
}

bool show_settings_panel(QWidget* parent) { return show_settings_panel(parent, claude_dialog_config()); }

}  // namespace ludra
