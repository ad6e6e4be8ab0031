// SPDX-License-Identifier: MIT
// The tag controls below the title preview: up to 50 tags, which are enabled
// and in which order, the pattern with {tag}, head or tail, and where tags apply.
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/link_label.hpp"
#include "core/ui_helpers/theme.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ludra {
namespace {

using J = SettingsMap;
// Compacts the remaining entries in their old order, so {"a","b","a"} without "a" becomes {"b"};
// an absent value changes nothing. Don't pass a reference to an element of v itself, because its
// content may be overwritten while the entries shift.
void erase(std::vector<std::string>& v, const std::string& s) { v.erase(std::remove(v.begin(), v.end(), s), v.end()); }

// Up to 14 characters stay whole; from 15 on, the first 14 are kept and U+2026 is appended. This
// is for display only: the grid puts the full tag in the tooltip, and its handlers work with the
// full tag.
std::string cut_label(const std::string& tag) {
    return utf8_length(tag) > 14 ? utf8_prefix(tag, 14) + "\xE2\x80\xA6" : tag;
}


// Trimmed, "[" and "]" removed from both ends, forbidden marks full-width.
std::string clean_new_tag(const std::string& text) {
    // Trimming comes first so that a bracket behind outer blanks is at the very end when the loops
    // look for it.
    std::string s = trim(text);
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.pop_back();
    // The second trim removes blanks that stood inside the brackets: "[ draft ]" becomes " draft "
    // after the loops and "draft" here. Brackets within the text stay, as in "a[b]c". Input made
    // only of brackets and blanks comes out empty, which add_tag ignores.
    return trim(translate_fs_chars(s));
}

// Going through QString lowers letters outside ASCII too, which a byte-wise tolower would not do
// for UTF-8. The result is used for comparing only; the tag is stored as typed.
std::string lower_utf8(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

// Widgets and handlers of the tag rows. The handlers write straight into the shared tag draft,
// mark it dirty and ask for a new preview. Three lists work together: `list` holds the tags that
// exist, `enabled` those that are ticked, and `selection_order` the order in which they were
// ticked. That last list is shared with the title parts, so it also contains names such as "date"
// that are not tags.
class TagControls {
public:
    // d_ is a reference to the draft in the model, not a copy, so ctx.model.tag_draft must have
    // been filled from the settings before build() reads it. The context has to outlive this
    // object.
    explicit TagControls(SettingsContext& ctx) : ctx_(ctx), d_(ctx.model.tag_draft) {}

    // Creates the rows from top to bottom with their opening states, connects them, publishes the
    // two callbacks that the preview reads, and fills the grid last. It is meant to run once per
    // object.
    void build() {
        ctx_.heading("settings.tags.header", 12, 4);
        auto* controls = new QWidget(ctx_.content);
        auto* h = new QHBoxLayout(controls);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        h->addWidget(ctx_.label("settings.tags.add.label", controls));
        entry_ = new QLineEdit(controls);
        entry_->setObjectName(QStringLiteral("tag_new_entry"));
        entry_->setMinimumWidth(ctx_.char_width(28));
        h->addWidget(entry_);
        h->addSpacing(6);
        remove_ = new QPushButton(controls);
        remove_->setObjectName(QStringLiteral("tag_remove_button"));
        // A push button in a QDialog is auto-default unless told otherwise, and Return in the
        // entry beside it could then press it instead of just adding a tag.
        remove_->setAutoDefault(false);
        remove_->setMinimumWidth(ctx_.char_width(8));
        set_button_colour_role(remove_, "secondary");
        label_remove();
        ctx_.on_relabel(remove_, [this] { label_remove(); });
        h->addWidget(remove_);
        h->addStretch(1);
        ctx_.add_row(controls, 2, 2);

        grid_host_ = new QWidget(ctx_.content);
        grid_host_->setObjectName(QStringLiteral("tag_grid"));
        auto* gv = new QVBoxLayout(grid_host_);
        gv->setContentsMargins(0, 4, 0, 0);
        ctx_.add_row(grid_host_, 0, 0);

        links_ = new QWidget(ctx_.content);
        auto* lh = new QHBoxLayout(links_);
        lh->setContentsMargins(0, 2, 0, 0);
        lh->setSpacing(14);
        // The relabel callback keeps the `key` pointer beyond this call, so pass string literals
        // here.
        auto link = [&](const char* key, const char* name, std::function<void()> fn) {
            auto* l = new LinkLabel(tq(key), std::move(fn), links_);
            l->setObjectName(QString::fromLatin1(name));
            QFont f = l->font();
            f.setPointSizeF(9);
            l->setFont(f);
            ctx_.on_relabel(l, [l, key] { l->setText(tq(key)); });
            lh->addWidget(l);
        };
        link("title.confirm.tags.select_all", "tags_select_all", [this] { select_all(true); });
        link("title.confirm.tags.clear", "tags_clear_all", [this] { select_all(false); });
        lh->addStretch(1);
        ctx_.add_row(links_, 0, 2);

        ctx_.add_row(ctx_.label("settings.tags.pattern.label"), 8, 2);
        auto* prow = new QWidget(ctx_.content);
        auto* ph = new QHBoxLayout(prow);
        ph->setContentsMargins(0, 0, 0, 0);
        ph->setSpacing(6);
        pattern_ = new QLineEdit(prow);
        pattern_->setObjectName(QStringLiteral("tag_pattern_entry"));
        pattern_->setMinimumWidth(ctx_.char_width(24));
        std::string p = d_.pattern;
        // Only the displayed text falls back here. d_.pattern is left as loaded until read_pattern
        // next runs, so opening the section does not mark the draft dirty.
        if (p.empty() || p.find("{tag}") == std::string::npos) p = "{tag}";
        pattern_->setText(qs(replace_all(p, " ", kBlankMark)));
        ph->addWidget(pattern_);
        QPushButton* reset = ctx_.button("settings.tags.reset_pattern", prow);
        reset->setObjectName(QStringLiteral("tag_pattern_reset"));
        set_button_colour_role(reset, "secondary");
        ph->addWidget(reset);
        ph->addStretch(1);
        ctx_.add_row(prow, 0, 0);
        QLabel* hint = ctx_.label("settings.tags.pattern.hint");
        ctx_.grey(hint);
        ctx_.add_row(hint, 0, 0);

        auto* pos = new QWidget(ctx_.content);
        auto* poh = new QHBoxLayout(pos);
        poh->setContentsMargins(0, 0, 0, 0);
        poh->setSpacing(10);
        poh->addWidget(ctx_.label("settings.tags.position.label", pos));
        head_ = new QRadioButton(tq("settings.tags.position.head"), pos);
        head_->setObjectName(QStringLiteral("tag_position_head"));
        tail_ = new QRadioButton(tq("settings.tags.position.tail"), pos);
        tail_->setObjectName(QStringLiteral("tag_position_tail"));
        ctx_.on_relabel(head_, [this] { head_->setText(tq("settings.tags.position.head")); });
        ctx_.on_relabel(tail_, [this] { tail_->setText(tq("settings.tags.position.tail")); });
        auto* group = new QButtonGroup(pos);
        group->addButton(head_);
        group->addButton(tail_);
        (d_.position == "head" ? head_ : tail_)->setChecked(true);
        poh->addWidget(head_);
        poh->addWidget(tail_);
        poh->addStretch(1);
        ctx_.add_row(pos, 4, 0);

        auto* apply = new QWidget(ctx_.content);
        auto* ah = new QHBoxLayout(apply);
        ah->setContentsMargins(0, 0, 0, 0);
        ah->setSpacing(10);
        ah->addWidget(ctx_.label("settings.tags.apply_locations.label", apply));
        // An unset option counts as on. The draft itself stays unset until the user toggles the
        // box; the same holds for the body title below.
        filename_ = ctx_.check("settings.tags.apply_locations.filename", d_.apply_to_filename.value_or(true), apply);
        filename_->setObjectName(QStringLiteral("tag_apply_filename"));
        body_title_ = ctx_.check("settings.tags.apply_locations.body_title", d_.apply_to_body_title.value_or(true), apply);
        body_title_->setObjectName(QStringLiteral("tag_apply_body_title"));
        const J& stored = ctx_.model.persisted();
        // This box is not part of the tag draft but a setting of its own. A missing key means off,
        // unlike the two boxes above, which default to on.
        const bool body_head_on = stored.contains("BODY_INCLUDE_TAGS") && str_bool(stored["BODY_INCLUDE_TAGS"]);
        body_head_ = ctx_.check("settings.tags.apply_locations.body_head", body_head_on, apply);
        body_head_->setObjectName(QStringLiteral("tag_apply_body_head"));
        ctx_.model.set_bool_var("BODY_INCLUDE_TAGS", body_head_on);
        ah->addWidget(filename_);
        ah->addWidget(body_title_);
        ah->addWidget(body_head_);
        ah->addStretch(1);
        ctx_.add_row(apply, 4, 0);
        QLabel* help = ctx_.label("settings.tags.help");
        ctx_.grey(help, "#555555");
        ctx_.add_row(help, 4, 8);

        // Connected after the opening check states are set; otherwise setChecked on the position
        // button would run its handler and mark an untouched draft dirty.
        connect_all(reset);
        // Walks selection_order, not list, so the tags come out in the order they were ticked.
        // With selection_order {"date","b","title","a"} and both tags in list and enabled, the
        // result is {"b","a"}; the title parts drop out because they are not in list.
        ctx_.ticked_tags = [this] {
            std::vector<std::string> out;
            for (const auto& item : d_.selection_order)
                if (list_contains(d_.enabled, item) && list_contains(d_.list, item)) out.push_back(item);
            return out;
        };
        // The preview shows a title, so body_head_ has no say here.
        ctx_.tags_shown = [this] { return filename_->isChecked() || body_title_->isChecked(); };
        render();
    }

private:
    // The text depends on delete_mode_, so the same method serves the first label, a mode change
    // and a language change.
    void label_remove() { remove_->setText(tq(delete_mode_ ? "common.close" : "settings.tags.remove.button")); }

    // Each connection uses its own widget as context and ends with it. The lambdas hold a plain
    // `this`, which the keeper in build_tag_controls keeps alive.
    void connect_all(QPushButton* reset) {
        QObject::connect(entry_, &QLineEdit::returnPressed, entry_, [this] {
            // An input method may still be composing: add only when the text
            // is the same 10 ms later.
            const QString text = entry_->text();
            // The timer ends with entry_, and the guard is tested before entry_ is read.
            QPointer<QLineEdit> guard(entry_);
            QTimer::singleShot(10, entry_, [this, guard, text] {
                // A second Return within the 10 ms adds nothing: the first timer has added the tag
                // and cleared the entry, so the text no longer equals the captured one.
                if (!guard || entry_->text() != text || text.trimmed().isEmpty()) return;
                run_guarded([this] { add_tag(entry_->text().toStdString()); });
            });
        });
        QObject::connect(entry_, &QLineEdit::textEdited, entry_, [this](const QString& text) {
            const std::string raw = text.toStdString();
            if (!has_forbidden_mark(raw)) return;
            if (ctx_.popup) ctx_.popup->trigger(entry_);
            // setText moves the cursor to the end, so the position is saved and put back, limited
            // to the new length. setText does not emit textEdited, so this handler does not call
            // itself.
            const int cursor = entry_->cursorPosition();
            const QString fixed = qs(translate_fs_chars(raw));
            entry_->setText(fixed);
            entry_->setCursorPosition(std::min(cursor, static_cast<int>(fixed.size())));
        });
        // Switches the grid between tick boxes and delete buttons; render() builds the cells for
        // the current mode.
        QObject::connect(remove_, &QPushButton::clicked, remove_, [this] {
            delete_mode_ = !delete_mode_;
            label_remove();
            render();
        });
        QObject::connect(pattern_, &QLineEdit::textEdited, pattern_, [this](const QString&) { read_pattern(); });
        QObject::connect(pattern_, &QLineEdit::editingFinished, pattern_, [this] { read_pattern(); });
        QObject::connect(reset, &QPushButton::clicked, reset, [this] {
            // setText does not emit textEdited, so read_pattern is not triggered and the draft has
            // to be written here.
            pattern_->setText(QStringLiteral("{tag}"));
            d_.pattern = "{tag}";
            d_.dirty = true;
            refresh();
        });
        for (QRadioButton* r : {head_, tail_}) {
            QObject::connect(r, &QRadioButton::toggled, r, [this, r](bool on) {
                // Switching the position toggles both radio buttons. Acting only on the one that
                // went on gives a single update per switch.
                if (!on) return;
                d_.position = r == head_ ? "head" : "tail";
                d_.dirty = true;
                refresh();
            });
        }
        QObject::connect(filename_, &QCheckBox::toggled, filename_, [this](bool on) {
            d_.apply_to_filename = on;
            d_.dirty = true;
            refresh();
        });
        QObject::connect(body_title_, &QCheckBox::toggled, body_title_, [this](bool on) {
            d_.apply_to_body_title = on;
            d_.dirty = true;
            refresh();
        });
        QObject::connect(body_head_, &QCheckBox::toggled, body_head_, [this](bool on) {
            ctx_.model.set_bool_var("BODY_INCLUDE_TAGS", on);
            // Staged directly under its own key, because the tag draft has no field for it; hence
            // no dirty flag here.
            ctx_.model.stage("BODY_INCLUDE_TAGS", on);
            refresh();
        });
    }

    // update_preview may still be empty when the controls are built without a preview.
    // build_title_settings_section sets it before it calls build_tag_controls.
    void refresh() {
        if (ctx_.update_preview) ctx_.update_preview();
    }

    // Turns the field's text into a valid pattern, stores it, and writes it back if it looks
    // different. A typed blank in "#{tag} " is stored as a blank but displayed as "#{tag}␣", so
    // the field is rewritten once.
    void read_pattern() {
        std::string raw = replace_all(pattern_->text().toStdString(), kBlankMark, " ");
        if (raw.empty()) raw = "{tag}";
        if (has_forbidden_mark(raw)) {
            if (ctx_.popup) ctx_.popup->trigger(pattern_);
            raw = translate_fs_chars(raw);
        }
        // The stored pattern must contain {tag}. An edit that breaks the token, such as "#{tag"
        // after deleting the brace, puts the bare "{tag}" back, without the "#".
        if (raw.find("{tag}") == std::string::npos) raw = "{tag}";
        // editingFinished also arrives when the user merely leaves the field, so only a real
        // difference marks the draft dirty.
        if (raw != d_.pattern) {
            d_.pattern = raw;
            d_.dirty = true;
        }
        const QString shown = qs(replace_all(raw, " ", kBlankMark));
        if (shown != pattern_->text()) {
            const int cursor = pattern_->cursorPosition();
            pattern_->setText(shown);
            pattern_->setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
        }
        refresh();
    }

    // A new tag joins all three lists and is therefore ticked at once, last in the selection
    // order. Input that is empty after cleaning is ignored and stays in the entry.
    void add_tag(const std::string& text) {
        const std::string tag = clean_new_tag(text);
        if (tag.empty()) return;
        const std::string low = lower_utf8(tag);
        // Compared without regard to case: "Draft" is refused if "draft" exists. This comes before
        // the limit check, so retyping a known tag in a full list clears the entry without a
        // warning.
        for (const auto& t : d_.list)
            if (lower_utf8(t) == low) {
                entry_->clear();
                return;
            }
        if (d_.list.size() >= kMaxTags) {
            settings_prompt(ctx_.root, PromptKind::Warning, t("app.name"), t("settings.tags.max_reached"));
            entry_->clear();
            return;
        }
        d_.list.push_back(tag);
        if (!list_contains(d_.enabled, tag)) d_.enabled.push_back(tag);
        if (!list_contains(d_.selection_order, tag)) d_.selection_order.push_back(tag);
        entry_->clear();
        render();
        save_draft();
    }

    // Takes the tag out of all three lists so that no order entry is left behind. The mode does
    // not change, so several tags can be removed in a row. render() deletes the pressed button, so
    // call this only once the click handler has returned.
    void remove_tag(const std::string& tag) {
        erase(d_.list, tag);
        erase(d_.enabled, tag);
        erase(d_.selection_order, tag);
        render();
        save_draft();
    }

    // Runs inside the box's own toggled handler and therefore must not call render(), which would
    // delete that box. A tag ticked again moves to the end: from {a,b}, unticking and ticking a
    // gives selection_order {b,a}, while save_draft puts enabled back to {a,b}.
    void tick(const std::string& tag, bool on) {
        if (on) {
            if (!list_contains(d_.enabled, tag)) d_.enabled.push_back(tag);
            if (!list_contains(d_.selection_order, tag)) d_.selection_order.push_back(tag);
        } else {
            erase(d_.enabled, tag);
            erase(d_.selection_order, tag);
        }
        save_draft();
    }

    // Works on the tags the grid shows. Tags already ticked keep their place and the others follow
    // in list order: list {a,b,c} with selection_order {c} gives {c,a,b}.
    void select_all(bool on) {
        const std::size_t shown = std::min(d_.list.size(), kMaxTags);
        for (std::size_t i = 0; i < shown; ++i) {
            // A reference is fine here because the loop changes enabled and selection_order, but
            // not list.
            const std::string& tag = d_.list[i];
            if (on) {
                if (!list_contains(d_.enabled, tag)) d_.enabled.push_back(tag);
                if (!list_contains(d_.selection_order, tag)) d_.selection_order.push_back(tag);
            } else {
                erase(d_.enabled, tag);
                erase(d_.selection_order, tag);
            }
        }
        // The boxes take their state only when they are created, so the grid is rebuilt. The
        // clicked link sits in links_, outside the grid, and survives that.
        render();
        save_draft();
    }

    // The enabled list keeps the shown tags' order, as the grid shows them.
    void save_draft() {
        // Rebuilding from list also drops enabled names that no longer exist as tags.
        // selection_order is left alone, since its order is the user's.
        std::vector<std::string> enabled;
        for (const auto& tag : d_.list)
            if (list_contains(d_.enabled, tag)) enabled.push_back(tag);
        d_.enabled = enabled;
        d_.dirty = true;
        refresh();
    }

    // Rebuilds the grid from the draft and delete_mode_. It reads the lists without changing them,
    // so callers update the draft first.
    void render() {
        QLayout* v = grid_host_->layout();
        // takeAt hands over the layout item, and the item does not own its widget, so both are
        // deleted.
        while (QLayoutItem* item = v->takeAt(0)) {
            // Never called from inside a cell's own handler (removal is queued).
            delete item->widget();
            delete item;
        }
        const std::size_t shown = std::min(d_.list.size(), kMaxTags);
        links_->setVisible(shown > 0);
        if (shown == 0) {
            auto* empty = new QLabel(tq("settings.tags.empty"), grid_host_);
            empty->setObjectName(QStringLiteral("tags_empty_label"));
            ctx_.grey(empty);
            v->addWidget(empty);
            return;
        }
        // One container holds every cell, so the next render removes them all by deleting a single
        // widget.
        auto* cells = new QWidget(grid_host_);
        auto* grid = new QGridLayout(cells);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(2);
        for (std::size_t i = 0; i < shown; ++i) {
            // A copy, because the handlers below keep the tag after the list has changed.
            const std::string tag = d_.list[i];
            // Fills downwards, ten tags per column: index 9 is row 9 of column 0, index 10 is row
            // 0 of column 1, and index 23 is row 3 of column 2.
            const int r = static_cast<int>(i % 10), c = static_cast<int>(i / 10);
            if (delete_mode_) {
                auto* cell = new QWidget(cells);
                auto* ch = new QHBoxLayout(cell);
                ch->setContentsMargins(0, 0, 0, 0);
                ch->setSpacing(4);
                auto* x = new QPushButton(QString::fromUtf8("\xC3\x97"), cell);
                x->setObjectName(QStringLiteral("tag_delete_%1").arg(i));
                x->setAutoDefault(false);
                x->setFixedWidth(ctx_.char_width(3));
                x->setStyleSheet(QStringLiteral("QPushButton { color: #ffffff; background-color: #bb0000;"
                                                " border: 1px solid #bb0000; border-radius: 3px; padding: 0 2px; }"));
                QObject::connect(x, &QPushButton::clicked, x, [this, tag] {
                    // Removal rebuilds the grid and deletes this button, so it waits until the
                    // click has been handled. The timer is tied to grid_host_, which outlives the
                    // cells.
                    QTimer::singleShot(0, grid_host_, [this, tag] { run_guarded([this, tag] { remove_tag(tag); }); });
                });
                ch->addWidget(x);
                auto* l = new QLabel(qs(cut_label(tag)), cell);
                l->setToolTip(qs(tag));
                ch->addWidget(l);
                ch->addStretch(1);
                grid->addWidget(cell, r, c);
            } else {
                auto* box = new QCheckBox(qs(cut_label(tag)), cells);
                box->setObjectName(QStringLiteral("tag_check_%1").arg(i));
                box->setToolTip(qs(tag));
                // Set before the connection is made, so drawing the grid does not call tick().
                box->setChecked(list_contains(d_.enabled, tag));
                QObject::connect(box, &QCheckBox::toggled, box,
                                 [this, tag](bool on) { run_guarded([&] { tick(tag, on); }); });
                grid->addWidget(box, r, c);
            }
        }
        // Fifty tags fill five columns. Each gets the same stretch even when empty, so a few tags
        // stay on the left instead of spreading over the full width.
        for (int c = 0; c < 5; ++c) grid->setColumnStretch(c, 1);
        v->addWidget(cells);
        fix_foregrounds_best_effort(ctx_.root);
    }

    SettingsContext& ctx_;
    TagDraft& d_;
    // The widget pointers are null until build() has run. Their Qt parents own them; nothing here
    // deletes them.
    QLineEdit* entry_ = nullptr;
    QPushButton* remove_ = nullptr;
    QWidget* grid_host_ = nullptr;
    QWidget* links_ = nullptr;
    QLineEdit* pattern_ = nullptr;
    QRadioButton* head_ = nullptr;
    QRadioButton* tail_ = nullptr;
    QCheckBox* filename_ = nullptr;
    QCheckBox* body_title_ = nullptr;
    QCheckBox* body_head_ = nullptr;
    // Lives only as long as the controls and is not saved: the grid starts with tick boxes.
    bool delete_mode_ = false;
};

}  // namespace

// Call this after the tag draft has been loaded. It sets ctx.ticked_tags and ctx.tags_shown, so a
// preview made earlier has no tags in it.
void build_tag_controls(SettingsContext& ctx) {
    // Owned by the content area: it lives as long as the window.
    auto controls = std::make_shared<TagControls>(ctx);
    controls->build();
    // The lambda holds the last reference once this function returns. When the content area
    // deletes the keeper, `destroyed` fires and releases the controls. Without it the object would
    // be gone at the end of this function, while the widgets' handlers still point to it.
    auto* keeper = new QObject(ctx.content);
    QObject::connect(keeper, &QObject::destroyed, [controls]() mutable { controls.reset(); });
}

}  // namespace ludra
