// SPDX-License-Identifier: MIT
#include "core/dialogs/title_confirm_dialog.hpp"

#include "core/dialogs/text_colours_p.hpp"
#include "core/dialogs/dialog_shared_p.hpp"

#include "core/browser/chrome_process.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/modal_window.hpp"
#include "core/titles/title_text.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/link_label.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace ludra {
namespace {

using dialogs_p::qs;
// Lets the user confirm or edit a proposed title and tick tags that are worked into it.
// confirm_title_prompt() builds the window, shows it, runs it modally and then reads its result.
// Ticks and typing both lead to preview(), which passes the entry's text, the selection order and
// the settings to run_title_preview() and writes the outcome back. OK, Cancel, Escape and the
// watch on the browser all end in finish(), which closing_ keeps from running twice. The last
// selection stays in a static record that callers can read after the window is gone.
constexpr int kMinWidth = 560;
constexpr int kSideMargin = 16;
constexpr int kPopupMs = 2000;

// Outlives the window, so the getters at the end can answer after it has closed. Each preview
// writes it, not only OK, so a cancelled window also leaves its last selection here.
struct LastTags {
    std::vector<std::string> raw;
    std::string formatted;
};
LastTags& last_tags() {
    static LastTags t;
    return t;
}

// The quotes make leading and trailing blanks visible in the log.
void debug_log(bool on, const char* label, const std::string& text) {
    if (!on) return;
    log_info("TITLE_DEBUG confirm_title_prompt", {{"label", label},
                                                  {"text", "'" + text + "'"},
                                                  {"length", std::to_string(utf8_length(text))},
                                                  {"chars", describe_interesting_code_points(text)}});
}

// The frameless note under the entry that tells about converted characters.
class InvalidCharsPopup : public QLabel {
public:
    explicit InvalidCharsPopup(QWidget* owner) : QLabel(owner, Qt::ToolTip | Qt::FramelessWindowHint) {
        setObjectName(QStringLiteral("invalid_chars_popup"));
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        // The colours are read once, when the note is created. An owner without an applied theme
        // gets those of the current one.
        const ThemePalette& p = theme_palette(applied_theme(owner).empty() ? current_theme_name() : applied_theme(owner));
        setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3;"
                                     " padding: 4px 8px; }")
                          .arg(QString::fromLatin1(p.surface), QString::fromLatin1(p.foreground),
                               QString::fromLatin1(p.dark ? p.light : p.dark_colour)));
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { hide(); });
    }
    // Shows (or keeps showing) the note for another 2 s under `entry`.
    void trigger(QLineEdit* entry) {
        setText(qs(t("settings.title_parts.separator.invalid_chars")));
        adjustSize();
        move(entry->mapToGlobal(QPoint(0, entry->height() + 2)));
        show();
        raise();
        // Restarts a running timer, so repeated conversions extend the time instead of hiding the
        // note early.
        timer_.start(kPopupMs);
    }
    void dismiss() {
        timer_.stop();
        hide();
    }

private:
    QTimer timer_;
};

// The calls must come in the order build(), place_and_show(), run(), result(): build() creates the
// layout and widgets that the later steps use without a null check.
class TitleConfirmWindow : public RecipeDialog {
public:
    TitleConfirmWindow(const TitlePromptRequest& request, TitleConfirmSettings settings, TitleConfirmDeps deps)
        : request_(request), s_(std::move(settings)), deps_(std::move(deps)), jobs_(this) {
        setObjectName(QStringLiteral("title_confirm_dialog"));
        recorded_title_ = request.proposed_name;
        preview_.base_title = request.proposed_name;
        order_ = initial_selection_order(s_);
        // Tags beyond kMaxTagBoxes get no check box; a shorter list is taken whole.
        display_tags_.assign(s_.tags.begin(), s_.tags.begin() + std::min(s_.tags.size(), kMaxTagBoxes));
    }

    ~TitleConfirmWindow() override {
        // The listener is not part of Qt's object tree, so it has to be removed by hand. An id of
        // 0 means that build() did not get as far as adding it.
        if (lang_listener_) remove_lang_listener(lang_listener_);
    }

    void build() {
        prepare_dialog_window(this, {qs(t("title.confirm.title")), true, dialogs_p::kProgressPopupGeometry});
        const ThemePalette& p = theme_palette(applied_theme(this));
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(kSideMargin, 14, kSideMargin, 14);
        root->setSpacing(6);

        // This test is the precondition of build_info_row(), which dereferences the count. Without
        // a message count the image counts are left out as well.
        if (request_.message_count && *request_.message_count >= 0) root->addWidget(build_info_row(p));

        auto* caption = new QLabel(qs(t("title.confirm.label")), this);
        caption->setObjectName(QStringLiteral("title_caption"));
        root->addWidget(caption);
        entry_ = new QLineEdit(this);
        entry_->setObjectName(QStringLiteral("title_entry"));
        // Only the displayed text is normalized; recorded_title_ and the preview's base title keep
        // the name as it was proposed.
        entry_->setText(qs(normalize_low_lines(request_.proposed_name)));
        entry_->setMinimumWidth(entry_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 60);
        entry_->installEventFilter(this);
        // textEdited reports the user's typing but not setText(), so preview() can rewrite the
        // entry without setting off another round.
        QObject::connect(entry_, &QLineEdit::textEdited, this, [this] { run_guarded([this] { on_entry_edited(); }); });
        root->addWidget(entry_);
        root->addSpacing(6);

        tags_caption_ = new QLabel(qs(t("title.confirm.tags.select_label")), this);
        tags_caption_->setObjectName(QStringLiteral("tags_caption"));
        root->addWidget(tags_caption_);
        // The guard covers a language change that arrives when the label is already gone.
        lang_listener_ = add_lang_listener([guard = QPointer<QLabel>(tags_caption_)](const std::string&) {
            if (guard) guard->setText(qs(t("title.confirm.tags.select_label")));
        });
        root->addLayout(build_tag_grid(p));

        auto* links = new QHBoxLayout();
        links->setSpacing(14);
        auto* all = new LinkLabel(qs(t("title.confirm.tags.select_all")), [this] { select_all(); }, this);
        all->setObjectName(QStringLiteral("select_all_link"));
        auto* clear = new LinkLabel(qs(t("title.confirm.tags.clear")), [this] { clear_all(); }, this);
        clear->setObjectName(QStringLiteral("clear_link"));
        for (auto* l : {all, clear}) {
            QFont f = l->font();
            f.setPointSizeF(9);
            l->setFont(f);
            links->addWidget(l);
        }
        links->addStretch(1);
        root->addLayout(links);
        root->addSpacing(8);

        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        ok_ = new QPushButton(qs(t("common.ok")), this);
        ok_->setObjectName(QStringLiteral("ok_button"));
        cancel_ = new QPushButton(qs(t("common.cancel")), this);
        cancel_->setObjectName(QStringLiteral("cancel_button"));
        set_button_colour_role(cancel_, "secondary");
        const int twelve = fontMetrics().horizontalAdvance(QLatin1Char('0')) * 12;
        for (auto* b : {ok_, cancel_}) {
            b->setMinimumWidth(twelve);
            buttons->addWidget(b);
        }
        // Enter in the entry presses OK. With autoDefault off, Cancel does not take over as the
        // default button when it gets the focus.
        ok_->setDefault(true);
        ok_->setAutoDefault(true);
        cancel_->setAutoDefault(false);
        QObject::connect(ok_, &QPushButton::clicked, this, [this] { run_guarded([this] { on_ok(); }); });
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { run_guarded([this] { on_cancel(true); }); });
        root->addLayout(buttons);

        popup_ = new InvalidCharsPopup(this);
        fix_foregrounds_best_effort(this);
        // Brings the initially selected tags into the entry before the window is first seen.
        preview();
    }

    void place_and_show() {
        // The layout has to be computed first, because the size hint read next decides the
        // window's size and its centred position.
        layout()->activate();
        const QSize natural = sizeHint();
        const int w = std::max(kMinWidth, natural.width());
        const int h = std::max(1, natural.height());
        setMinimumWidth(kMinWidth);
        setFixedHeight(h);  // the width may change, the height not
        // A stored position wins over the centre of the primary screen, and (0, 0) is the last
        // resort. Only x and y of the stored geometry count; the size comes from the content.
        // Clamping follows at the end, so a position from a screen that is no longer attached is
        // pulled back into view.
        auto pos = parse_geometry(default_geom_primary_center(w, h));
        QPoint target = pos ? QPoint(pos->x, pos->y) : QPoint(0, 0);
        if (auto stored = get_window_geometry(dialogs_p::kProgressPopupGeometry))
            if (auto g = parse_geometry(*stored)) target = QPoint(g->x, g->y);
        target = clamp_into_virtual_screen(target, QSize(w, h), screen_metrics().virtual_screen);
        resize(w, h);
        move(target);
        show();
        set_window_pos_abs(this, target.x(), target.y());
        apply_one_shot_titlebar(this);
        force_dialog_initial_front(this);
        entry_->setFocus(Qt::OtherFocusReason);
        set_window_icon_delayed(this, 50);
        QPointer<TitleConfirmWindow> guard(this);
        QTimer::singleShot(0, this, [guard] {
            if (guard) fix_foregrounds_best_effort(guard);
        });
        schedule_browser_watch();
    }

    void run() {
        run_modal_window(this, "title_confirm", [this](const DialogAnswer& answer) { schedule_test_answer(answer); });
    }

    // Uses the title recorded by on_ok(), not the entry. Unless OK went through, the answer is a
    // refusal with an empty title.
    TitlePromptResult result() const {
        if (!ok_result_) return TitlePromptResult{false, ""};
        const std::string title = final_confirmed_title(recorded_title_, request_.proposed_name);
        debug_log(s_.debug, "final", title);
        return TitlePromptResult{true, title};
    }

protected:
    // The base class would end the dialog without finish(), leaving timed jobs pending and the
    // geometry unsaved.
    void reject() override { run_guarded([this] { on_cancel(true); }); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The note floats above the window and would otherwise stay beside an entry nobody is
        // typing in. popup_ is still null while build() creates the other widgets.
        if (watched == entry_ && event->type() == QEvent::FocusOut && popup_) popup_->dismiss();
        return RecipeDialog::eventFilter(watched, event);
    }

private:
    // Needs a message count in the request; the caller has checked it.
    QWidget* build_info_row(const ThemePalette& p) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("info_row"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 4);
        h->setSpacing(0);
        // Grey on light themes; on dark ones that grey would vanish, so the
        // theme's own secondary text colour stands in.
        const QString grey = p.dark ? QString::fromLatin1(p.muted) : QStringLiteral("#555555");
        // The theme's red, lightened where it would not read on a dark page.
        const QString red = p.dark ? readable_on(QColor(QString::fromLatin1(p.danger)), QColor(QString::fromLatin1(p.background)),
                                                 QColor(QString::fromLatin1(p.foreground)))
                                         .name()
                                   : QStringLiteral("#cc0000");
        auto label = [&](const char* name, const std::string& text, const QString& colour) {
            auto* l = new QLabel(qs(text), row);
            l->setObjectName(QString::fromLatin1(name));
            if (!colour.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
            h->addWidget(l);
            return l;
        };
        label("message_count_label",
              fill(t("title.confirm.message_count"), {{"count", std::to_string(*request_.message_count)}}), grey);
        // Image counts appear only for a positive total with a known number captured. 3 of 5 shows
        // the 3 in red, while 5 of 5 passes an empty colour and leaves the number in the default
        // one.
        if (request_.total_images && *request_.total_images > 0 && request_.captured_images) {
            label("image_prefix_label", t("title.confirm.image_count_prefix"), grey);
            const bool short_of = *request_.captured_images < *request_.total_images;
            auto* n = label("captured_images_label", std::to_string(*request_.captured_images), short_of ? red : QString());
            n->setProperty("shortOfImages", short_of);
            label("image_suffix_label",
                  fill(t("title.confirm.image_count_suffix"), {{"total", std::to_string(*request_.total_images)}}), grey);
        }
        h->addStretch(1);
        return row;
    }

    QGridLayout* build_tag_grid(const ThemePalette& p) {
        auto* grid = new QGridLayout();
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(2);
        if (display_tags_.empty()) {
            auto* none = new QLabel(qs(t("title.confirm.tags.none")), this);
            none->setObjectName(QStringLiteral("no_tags_label"));
            none->setStyleSheet(QStringLiteral("color: %1;").arg(p.dark ? QString::fromLatin1(p.muted)
                                                                        : QStringLiteral("#666666")));
            grid->addWidget(none, 1, 0, 1, 5);
        }
        for (std::size_t i = 0; i < display_tags_.size(); ++i) {
            const std::string& tag = display_tags_[i];
            auto* box = new QCheckBox(qs(tag_box_label(tag)), this);
            box->setObjectName(QStringLiteral("tag_check_%1").arg(i));
            box->setToolTip(qs(tag));
            // Ticked before the connection is made, so on_tick() does not run for it; order_
            // already holds the initial selection.
            box->setChecked(std::find(s_.enabled.begin(), s_.enabled.end(), tag) != s_.enabled.end());
            QObject::connect(box, &QCheckBox::toggled, this,
                             [this, tag](bool on) { run_guarded([&] { on_tick(tag, on); }); });
            boxes_.push_back(box);
            // Fills column by column, ten boxes each, starting in grid row 1. The tag with index
            // 13 lands in row 4 of column 1.
            grid->addWidget(box, 1 + static_cast<int>(i % 10), static_cast<int>(i / 10));
        }
        for (int c = 0; c < 5; ++c) grid->setColumnStretch(c, 1);
        return grid;
    }

    // order_ follows the order of ticking, not that of the boxes: ticking B and then A gives B, A.
    // Unticking B and ticking it again moves it to the end.
    void on_tick(const std::string& tag, bool on) {
        // select_all() and clear_all() set order_ themselves and preview once at the end, instead
        // of once per box.
        if (bulk_) return;
        auto it = std::find(order_.begin(), order_.end(), tag);
        if (on && it == order_.end()) order_.push_back(tag);
        if (!on && it != order_.end()) order_.erase(it);
        preview();
    }

    // Rebuilds the order from the display order, so an earlier order of ticking is lost. boxes_
    // and display_tags_ run in parallel: the same index means the same tag in both.
    void select_all() {
        bulk_ = true;
        order_.clear();
        for (std::size_t i = 0; i < boxes_.size(); ++i) {
            boxes_[i]->setChecked(true);
            order_.push_back(display_tags_[i]);
        }
        bulk_ = false;
        preview();
    }

    void clear_all() {
        bulk_ = true;
        for (auto* b : boxes_) b->setChecked(false);
        order_.clear();
        bulk_ = false;
        preview();
    }

    void on_entry_edited() {
        const std::string before = entry_->text().toStdString();
        EntryConversion c = convert_entry_text(before);
        if (c.had_invalid && popup_) popup_->trigger(entry_);
        // The converted text has to be in the entry before preview(), which reads the entry again
        // rather than taking the text from here.
        if (c.text != before) set_entry_keeping_cursor(c.text);
        preview(true);
    }

    void set_entry_keeping_cursor(const std::string& text) {
        // setText() moves the cursor to the end, so its position is saved first and then limited
        // to the new length: a cursor at 12 goes to 9 when the text shrinks to 9 characters.
        const int cursor = entry_->cursorPosition();
        const QString q = qs(text);
        entry_->setText(q);
        entry_->setCursorPosition(std::min(cursor, static_cast<int>(q.size())));
    }

    // After typing the cursor stays where it was; after a tag change it goes
    // to the tags' end of the name, so the change is in view.
    void preview(bool typing = false) {
        PreviewOutcome out = run_title_preview(entry_->text().toStdString(), preview_, order_, s_);
        // Unchanged text is not written back, because setText() would also clear the entry's undo
        // history.
        if (out.entry_text != entry_->text().toStdString()) {
            set_entry_keeping_cursor(out.entry_text);
            if (!typing) {
                if (s_.tail) entry_->end(false);
                else entry_->home(false);
            }
        }
        // Happens even when the entry did not change, so the record follows the latest preview.
        remember_tags(out.tag_text);
        debug_log(s_.debug, "preview", out.entry_text);
    }

    void remember_tags(const std::string& formatted) {
        last_tags().raw = order_;
        last_tags().formatted = formatted;
    }

    void on_ok() {
        if (closing_) return;
        // Trailing spaces and tabs are dropped below. An entry of blanks alone becomes an empty
        // title, which result() passes to final_confirmed_title() together with the proposed name.
        std::string text = entry_->text().toStdString();
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        // Checked again at the click, since the watch looks only at intervals and the browser may
        // have gone in between. The window then ends as refused, without storing its geometry.
        if (!browser_alive_now()) {
            finish(false, false);
            return;
        }
        recorded_title_ = text;
        ok_result_ = true;
        // Formats the tags afresh from the final order, replacing the tag text left by the last
        // preview.
        remember_tags(format_tag_text(order_, s_.pattern));
        finish(true, true);
    }

    void on_cancel(bool store) {
        if (closing_) return;
        ok_result_ = false;
        finish(false, store);
    }

    // closing_ is set first, so a further OK, Cancel or watch tick returns at once. Pending jobs
    // are cancelled and the geometry is stored before done() ends the dialog.
    void finish(bool accepted, bool store_geometry) {
        closing_ = true;
        if (popup_) popup_->dismiss();
        jobs_.cancel_all();
        if (store_geometry) store_window_geometry(this, dialogs_p::kProgressPopupGeometry);
        ok_result_ = accepted;
        done(accepted ? QDialog::Accepted : QDialog::Rejected);
    }

    // A check supplied in deps_ takes precedence over the global one. One that throws counts as
    // alive, so a failing check does not cancel the user's input.
    bool browser_alive_now() {
        try {
            return deps_.browser_alive ? deps_.browser_alive() : browser_alive();
        } catch (...) {
            log_swallowed_exception("Ignored failure in debug_log");
            return true;
        }
    }

    // Each job runs once and arms the next, so the delay is chosen anew every time: 800 ms during
    // the startup silence, otherwise 300 ms. The chain ends when the window closes.
    void schedule_browser_watch() {
        const bool quiet = deps_.in_startup_silence ? deps_.in_startup_silence() : in_startup_silence();
        jobs_.after(quiet ? 800 : 300, [this] {
            if (closing_) return;
            if (!browser_alive_now()) {
                log_info("Browser gone: title confirmation cancelled");
                on_cancel(true);
                return;
            }
            schedule_browser_watch();
        });
    }

    void schedule_test_answer(const DialogAnswer& answer) {
        // The answer is captured by value, because the job runs after this function has returned.
        jobs_.after(answer.delay_ms, [this, answer] {
            log_info("Dialog test seam answers title_confirm",
                     {{"action", answer.action}, {"visible", isVisible() ? "1" : "0"},
                      {"exposed", windowHandle() && windowHandle()->isExposed() ? "1" : "0"},
                      {"entry", entry_->text().toStdString()}});
            if (answer.text) {
                // As a user would: the name part is retyped, the tags stay.
                const std::string& tags = preview_.last_applied;
                // For the answer "New" and tags " [a]", tail mode gives "New [a]"; with the tags
                // "[a] " in front it gives "[a] New".
                const std::string typed = tags.empty() ? *answer.text : s_.tail ? *answer.text + tags : tags + *answer.text;
                entry_->setText(qs(typed));
                // setText() does not emit textEdited, so the handler is called by hand. The click
                // that follows goes through the same button as a user's.
                on_entry_edited();
            }
            (answer.action == "ok" ? ok_ : cancel_)->click();
        });
    }

    TitlePromptRequest request_;
    TitleConfirmSettings s_;
    TitleConfirmDeps deps_;
    DialogAfterJobs jobs_;
    TitlePreview preview_;
    std::vector<std::string> order_;
    std::vector<std::string> display_tags_;
    std::vector<QCheckBox*> boxes_;
    // These pointers do not own their widgets: Qt deletes them with the window, their parent.
    QLineEdit* entry_ = nullptr;
    QLabel* tags_caption_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    InvalidCharsPopup* popup_ = nullptr;
    LangListenerId lang_listener_ = 0;
    // Starts as the proposed name and is replaced only by on_ok().
    std::string recorded_title_;
    bool ok_result_ = false;
    // Not reset once set, so a window serves for one question.
    bool closing_ = false;
    bool bulk_ = false;
};

}  // namespace

// Every failure accepts the proposed name, so trouble with the window does not stop the caller. A
// refusal can come only from result(), after a cancel or the loss of the browser.
TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request, const TitleConfirmDeps& deps) {
    const TitlePromptResult proposal{true, request.proposed_name};
    try {
        // The question is opt-in: without the setting, the proposed name is accepted unasked.
        if (!get_bool_pref_settings("TITLE_CONFIRM", false)) return proposal;
        if (!widget_application_here()) return proposal;
        TitleConfirmSettings settings = read_title_confirm_settings(load_settings());
        debug_log(settings.debug, "separator", settings.separator);
        auto window = std::make_unique<TitleConfirmWindow>(request, std::move(settings), deps);
        window->build();
        window->place_and_show();
        window->run();
        // Has to be read before the window is destroyed, as the result is computed from its
        // fields.
        TitlePromptResult r = window->result();
        window.reset();
        return r;
    } catch (const std::exception& e) {
        log_warning("Title confirmation failed; saving under the proposed name", {{"error", utf8_prefix(e.what(), 500)}});
        return proposal;
    } catch (...) {
        log_warning("Title confirmation failed; saving under the proposed name");
        return proposal;
    }
}

std::optional<std::string> get_last_selected_tags_formatted() {
    // No value stands both for a window that never ran and for one that ended without tags;
    // callers cannot tell the two apart.
    if (last_tags().formatted.empty()) return std::nullopt;
    return last_tags().formatted;
}

std::optional<std::vector<std::string>> get_last_selected_tags_raw() {
    if (last_tags().raw.empty()) return std::nullopt;
    return last_tags().raw;
}

// Lets a caller start from an empty record, so that tags of an earlier title are not taken for
// those of the next.
void reset_last_selected_tags() { last_tags() = LastTags{}; }

}  // namespace ludra
