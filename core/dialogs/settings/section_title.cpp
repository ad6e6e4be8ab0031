// SPDX-License-Identifier: MIT
// The title section: which parts make the file name and in which order, the
// separator, the live preview, and the date/time details sub-dialog.
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/datetime_format.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ludra {
namespace {

using J = SettingsMap;

// Makes blanks at the ends of a separator visible in the field. real_blanks undoes it before a
// value is stored.
std::string visible_blanks(const std::string& s) { return replace_all(s, " ", kBlankMark); }
// A blank mark typed by the user is read as a blank too, since the two can't be told apart.
std::string real_blanks(const std::string& s) { return replace_all(s, kBlankMark, " "); }


// The parts in their default order, which is used when no TITLE_PARTS is stored and by the reset
// button. The list is also the filter for stored and ticked names, so "project" is dropped
// wherever the configuration leaves it out.
std::vector<std::string> part_names(const SettingsContext& ctx) {
    std::vector<std::string> names = {"date", "time"};
    if (ctx.model.config().include_project_title) names.emplace_back("project");
    names.emplace_back("title");
    return names;
}

// A missing key and a value that is not a string both give "", so a number or null in the settings
// does not make get<std::string>() throw. Callers that must tell "missing" from "empty" check
// contains() themselves.
std::string text_or_empty(const J& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A separator entry: blanks shown as ␣, forbidden marks converted with a
// note, at most 16 characters. Calls `changed` with the value after each edit.
QLineEdit* separator_entry(SettingsContext& ctx, QWidget* parent, const std::string& value, const char* none_key,
                           std::function<void(const std::string&)> changed) {
    // `none_key` is kept by the relabel callback, so it must be a string literal. `ctx` is
    // captured by reference and must outlive the entry.
    auto* e = new QLineEdit(qs(visible_blanks(value)), parent);
    e->setPlaceholderText(tq(none_key));
    e->setMaximumWidth(ctx.char_width(7));
    e->setMinimumWidth(ctx.char_width(5));
    ctx.on_relabel(e, [g = QPointer<QLineEdit>(e), none_key] {
        if (g) g->setPlaceholderText(tq(none_key));
    });
    // textEdited reports typing, not setText. A caller that resets the text from code gets no
    // `changed` call and has to update its own value.
    QObject::connect(e, &QLineEdit::textEdited, e, [&ctx, e, changed = std::move(changed)](const QString& text) {
        const std::string raw = real_blanks(text.toStdString());
        // Tested on the raw text, before normalizing converts the marks the note is about.
        if (has_forbidden_mark(raw) && ctx.popup) ctx.popup->trigger(e);
        const std::string value = normalize_title_separator(raw);
        const QString shown = qs(visible_blanks(value));
        if (shown != e->text()) {
            // setText puts the cursor at the end, so it is restored, limited to the possibly
            // shorter text.
            const int cursor = e->cursorPosition();
            e->setText(shown);
            e->setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
        }
        changed(value);
    });
    return e;
}

// --- the date/time details sub-dialog ----------------------------------------------------------

class TitleDetailsDialog : public SettingsSubDialog {
public:
    // Edits in this dialog act at once, through the environment and the staged settings, so the
    // preview follows along; cancelling puts the opening values back. The order matters: build()
    // reads the blocks that read_opening_values fills, and the preview comes after the environment
    // has been set.
    explicit TitleDetailsDialog(SettingsContext& ctx)
        : SettingsSubDialog(ctx, "title_details_dialog", "settings.details.title", "title_details_dialog") {
        read_opening_values();
        build();
        env_formats();
        if (ctx_.update_preview) ctx_.update_preview();
    }

    // The formats come from the environment, where env_formats and rebuild have put the current
    // ones. The separators are staged here for the first time, from the blocks. The new baseline
    // makes changed() false until the next edit.
    bool apply_changes() override {
        ctx_.model.stage("DATE_FORMAT", get_env("DATE_FORMAT").value_or("%Y_%m_%d"));
        ctx_.model.stage("TIME_FORMAT", get_env("TIME_FORMAT").value_or("%H%M%S"));
        ctx_.model.stage("DATE_SEPARATOR", blocks_[0].parts.separator);
        ctx_.model.stage("TIME_SEPARATOR", blocks_[1].parts.separator);
        baseline_ = state();
        if (ctx_.update_preview) ctx_.update_preview();
        return true;
    }

protected:
    // Compares values, not edits: a separator that is changed and then typed back counts as
    // unchanged.
    bool changed() const override { return state() != baseline_; }

    // Undoes what rebuild() did while the dialog was open. The separators need no undoing, because
    // they are not staged before apply_changes.
    void on_cancel() override {
        set_env("DATE_FORMAT", opening_formats_[0]);
        set_env("TIME_FORMAT", opening_formats_[1]);
        const char* keys[] = {"DATE_FORMAT", "TIME_FORMAT"};
        for (int i = 0; i < 2; ++i) {
            // A format that was staged on opening is staged again. One that was not is unstaged,
            // so a cancelled dialog leaves no pending change for it.
            if (remembered_[i]) ctx_.model.stage(keys[i], *remembered_[i], false);
            else ctx_.model.unstage(keys[i]);
        }
        if (ctx_.update_preview) ctx_.update_preview();
    }

private:
    // One per line of the dialog: index 0 is the date, index 1 the time. `parts` holds the current
    // value; the widgets only show and edit it.
    struct Block {
        FormatParts parts;
        std::array<QCheckBox*, 3> boxes{};
        QLineEdit* sep = nullptr;
    };

    // Looks for each format in turn in the staged values, the freshly loaded settings, the
    // settings read at opening, and the built-in default. A blank value counts as absent and the
    // search goes on.
    void read_opening_values() {
        J fresh;
        try {
            fresh = load_settings();
        } catch (...) {
            fresh = J::object();  // the values read at opening stand in
        }
        const J& opened = ctx_.model.persisted();
        const char* fmt_keys[] = {"DATE_FORMAT", "TIME_FORMAT"};
        const char* sep_keys[] = {"DATE_SEPARATOR", "TIME_SEPARATOR"};
        for (int i = 0; i < 2; ++i) {
            const bool time = i == 1;
            std::string format;
            if (auto s = ctx_.model.staged_value(fmt_keys[i]); s && s->is_string()) format = trim(s->get<std::string>());
            if (format.empty()) format = trim(text_or_empty(fresh, fmt_keys[i]));
            if (format.empty()) format = trim(text_or_empty(opened, fmt_keys[i]));
            if (format.empty()) format = time ? "%H%M%S" : "%Y_%m_%d";
            FormatParts parts = parse_format_parts(format, time);
            // The separator a stored format uses wins over the separate
            // setting: opening must not rewrite a format such as %Y-%m-%d.
            std::optional<std::string> sep;
            if (auto s = ctx_.model.staged_value(sep_keys[i]); s && s->is_string()) sep = s->get<std::string>();
            // With two or more tokens the format itself shows its separator: "%Y-%m-%d" gives "-"
            // even if DATE_SEPARATOR says "_". A single token such as "%Y" has nothing between
            // tokens, so the separate setting is asked instead.
            if (!sep && parts.order.size() >= 2) sep = parts.separator;
            if (!sep && fresh.contains(sep_keys[i]) && fresh[sep_keys[i]].is_string())
                sep = fresh[sep_keys[i]].get<std::string>();
            if (!sep && opened.contains(sep_keys[i]) && opened[sep_keys[i]].is_string())
                sep = opened[sep_keys[i]].get<std::string>();
            // As read: the name grammar writes the marks of a date full-width anyway.
            parts.separator = utf8_prefix(sep.value_or(time ? "" : "_"), 16);
            blocks_[i].parts = parts;
            // Must be read before the first rebuild(), which stages a value under this same key.
            auto staged = ctx_.model.staged_value(fmt_keys[i]);
            remembered_[i] = staged;
            opening_formats_[i] = build_format(parts, time);
        }
        // Taken after both blocks are filled, because state() reads the two of them.
        baseline_ = state();
    }

    // Makes the environment match the blocks on opening. apply_changes reads the formats from
    // there, so confirming without an edit stages the formats shown.
    void env_formats() {
        set_env("DATE_FORMAT", build_format(blocks_[0].parts, false));
        set_env("TIME_FORMAT", build_format(blocks_[1].parts, true));
    }

    // A snapshot of the four values that the dialog edits, used to detect changes.
    J state() const {
        return J{{"DATE_FORMAT", build_format(blocks_[0].parts, false)},
                 {"TIME_FORMAT", build_format(blocks_[1].parts, true)},
                 {"DATE_SEPARATOR", blocks_[0].parts.separator},
                 {"TIME_SEPARATOR", blocks_[1].parts.separator}};
    }

    // Builds both lines with the same loop; `time` picks the texts, tokens and object names. The
    // tables are parallel, so position i must mean the same element in each of them.
    void build() {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(12, 8, 12, 8);
        v->setSpacing(4);
        static const char* const date_tokens[] = {"%Y", "%m", "%d"};
        static const char* const time_tokens[] = {"%H", "%M", "%S"};
        static const char* const date_keys[] = {"settings.details.date.year", "settings.details.date.month",
                                                "settings.details.date.day"};
        static const char* const time_keys[] = {"settings.details.time.hour", "settings.details.time.minute",
                                                "settings.details.time.second"};
        static const char* const date_names[] = {"date_year", "date_month", "date_day"};
        static const char* const time_names[] = {"time_hour", "time_minute", "time_second"};
        for (int b = 0; b < 2; ++b) {
            const bool time = b == 1;
            Block& block = blocks_[b];
            if (time) v->addSpacing(8);
            v->addWidget(ctx_.label(time ? "settings.text.time_format" : "settings.text.date_format", this, true));
            auto* row = new QHBoxLayout();
            row->setSpacing(8);
            for (int i = 0; i < 3; ++i) {
                const std::string token = time ? time_tokens[i] : date_tokens[i];
                QCheckBox* box = ctx_.check(time ? time_keys[i] : date_keys[i], list_contains(block.parts.order, token), this);
                box->setObjectName(QString::fromLatin1(time ? time_names[i] : date_names[i]));
                QObject::connect(box, &QCheckBox::toggled, this, [this, b, token](bool on) {
                    // Ticking appends, so the order of ticking is kept: {"%Y","%m","%d"} becomes
                    // {"%Y","%d"} without the month and {"%Y","%d","%m"} when it is ticked again.
                    // The search prevents a token from being entered twice.
                    auto& order = blocks_[b].parts.order;
                    auto it = std::find(order.begin(), order.end(), token);
                    if (on && it == order.end()) order.push_back(token);
                    if (!on && it != order.end()) order.erase(it);
                    rebuild(b);
                });
                block.boxes[i] = box;
                row->addWidget(box);
            }
            row->addSpacing(8);
            row->addWidget(ctx_.label(time ? "settings.details.time.separator" : "settings.details.date.separator", this));
            block.sep = separator_entry(ctx_, this, block.parts.separator,
                                        time ? "settings.details.time.separator.none"
                                             : "settings.details.date.separator.none",
                                        [this, b](const std::string& value) {
                                            blocks_[b].parts.separator = value;
                                            rebuild(b);
                                        });
            block.sep->setObjectName(QString::fromLatin1(time ? "time_separator" : "date_separator"));
            row->addWidget(block.sep);
            row->addStretch(1);
            QPushButton* reset = ctx_.button("settings.details.reset", this);
            reset->setObjectName(QString::fromLatin1(time ? "time_reset" : "date_reset"));
            set_button_colour_role(reset, "secondary");
            row->addWidget(reset);
            QObject::connect(reset, &QPushButton::clicked, this, [this, b] { reset_block(b); });
            v->addLayout(row);
        }
        v->addSpacing(8);
        v->addLayout(ctx_.details_buttons(this, [this] { save_and_close(); }, [this] { cancel_and_close(); }));
        fix_foregrounds_best_effort(this);
        // Lets the layout work out its sizes now, so that sizeHint() below takes in the widgets
        // just added.
        layout()->activate();
        // The hint is raised to the minimum in each direction separately: 430 x 210 becomes 480 x
        // 210.
        setFixedSize(sizeHint().expandedTo(QSize(480, 180)));
        apply_floor_geometry(this, geometry_name_, 480, 240);
    }

    // Both the tick boxes and the separator end up here after changing the block. The format is
    // staged as well as put in the environment because the preview asks the staged values first;
    // with the environment alone, an older staged format would still be shown.
    void rebuild(int b) {
        const bool time = b == 1;
        const std::string format = build_format(blocks_[b].parts, time);
        const char* key = time ? "TIME_FORMAT" : "DATE_FORMAT";
        set_env(key, format);
        ctx_.model.stage(key, format, false);
        if (ctx_.update_preview) ctx_.update_preview();
    }

    void reset_block(int b) {
        const bool time = b == 1;
        Block& block = blocks_[b];
        block.parts.order = time ? std::vector<std::string>{"%H", "%M", "%S"} : std::vector<std::string>{"%Y", "%m", "%d"};
        block.parts.separator = time ? "" : "_";
        // With the signals blocked, ticking the boxes does not run the toggled handler, which
        // would rebuild once for each box that changes. One rebuild at the end covers them all.
        for (QCheckBox* box : block.boxes) {
            QSignalBlocker blocker(box);
            box->setChecked(true);
        }
        // setText does not trigger the entry's callback, which is why the separator was written to
        // the block above.
        block.sep->setText(qs(visible_blanks(block.parts.separator)));
        rebuild(b);
    }

    std::array<Block, 2> blocks_;
    // The staged format of each block on opening. An empty optional means nothing was staged,
    // which on_cancel answers by unstaging.
    std::array<std::optional<J>, 2> remembered_;
    // Formats rebuilt from the opening parts; on_cancel puts them back into the environment.
    std::array<std::string, 2> opening_formats_;
    // The state that changed() compares with. It is set on opening and moved forward by
    // apply_changes.
    J baseline_;
};

}  // namespace

// Loads the title parts, separator and tag draft into the context, builds the widgets, and then
// sets the callbacks the handlers share. The handlers capture ctx by reference, so it must live as
// long as the widgets. Local values they need later are copied or shared, since this function has
// returned by the time they run.
void build_title_settings_section(SettingsContext& ctx) {
    const std::vector<std::string> names = part_names(ctx);
    const J& stored = ctx.model.persisted();
    std::vector<std::string> stored_parts;
    // Unknown names, blanks and repeats are dropped and the stored order is kept: "title,
    // foo,date,title" gives {"title","date"}.
    for (auto& p : split(text_or_empty(stored, "TITLE_PARTS"), ',')) {
        std::string s = trim(p);
        if (!s.empty() && list_contains(names, s) && !list_contains(stored_parts, s)) stored_parts.push_back(s);
    }
    // The test is for a missing key, not for an empty list, so only settings without TITLE_PARTS
    // start with every part.
    if (!stored.contains("TITLE_PARTS")) stored_parts = names;
    // Must come before build_tag_controls, which works on this draft by reference and takes its
    // opening states from it.
    ctx.model.tag_draft = tag_draft_from_settings(stored, stored_parts);
    for (const auto& n : names) ctx.title_parts_ticked[n] = list_contains(stored_parts, n);
    // The environment comes first, then the stored value, then "_". A stored empty string is kept
    // as "no separator"; the default applies only when the key is missing.
    std::string sep = get_env("TITLE_SEPARATOR").value_or(stored.contains("TITLE_SEPARATOR")
                                                              ? text_or_empty(stored, "TITLE_SEPARATOR")
                                                              : std::string("_"));
    ctx.title_separator = normalize_title_separator(sep);

    ctx.heading("settings.title_parts.header", 12, 4);
    auto* row = new QWidget(ctx.content);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    // at() below throws for a name without an entry, so a part added to part_names needs a label
    // here too.
    static const std::map<std::string, const char*> label_keys = {{"date", "settings.title_parts.date"},
                                                                  {"time", "settings.title_parts.time"},
                                                                  {"project", "settings.title_parts.project"},
                                                                  {"title", "settings.title_parts.title"}};
    // Shared, because the reset handler still needs the boxes after this function has returned.
    auto boxes = std::make_shared<std::map<std::string, QCheckBox*>>();
    for (const auto& n : names) {
        QCheckBox* box = ctx.check(label_keys.at(n), ctx.title_parts_ticked[n], row);
        box->setObjectName(qs("title_part_" + n));
        (*boxes)[n] = box;
        h->addWidget(box);
    }
    h->addSpacing(8);
    h->addWidget(ctx.label("settings.title_parts.separator", row));
    QLineEdit* sep_entry = separator_entry(ctx, row, ctx.title_separator, "settings.title_parts.separator.none",
                                           [&ctx](const std::string& value) {
                                               // Updated before the preview is asked for, because
                                               // the preview reads ctx.title_separator and not the
                                               // field.
                                               ctx.title_separator = value;
                                               ctx.model.stage("TITLE_SEPARATOR", value);
                                               if (ctx.rebuild_title_parts) ctx.rebuild_title_parts();
                                               if (ctx.update_preview) ctx.update_preview();
                                           });
    sep_entry->setObjectName(QStringLiteral("title_separator_entry"));
    h->addWidget(sep_entry);
    h->addStretch(1);

    auto* right = new QWidget(ctx.content);
    auto* rh = new QHBoxLayout(right);
    rh->setContentsMargins(8, 0, 0, 0);
    rh->setSpacing(10);
    QPushButton* details = ctx.button("settings.pdf.details", right, 14);
    details->setObjectName(QStringLiteral("title_details_button"));
    QPushButton* reset = ctx.button("settings.details.reset", right);
    reset->setObjectName(QStringLiteral("title_reset_button"));
    set_button_colour_role(reset, "secondary");
    rh->addWidget(details);
    rh->addWidget(reset);
    ctx.add_row(row, right, 2, 6);

    // Stages the ticked parts in selection order, passing over the tags in the same list:
    // {"title","Draft","date"} with both parts ticked is staged as "title,date". Callers must
    // update selection_order and title_parts_ticked first.
    ctx.rebuild_title_parts = [&ctx, names] {
        std::vector<std::string> ticked;
        for (const auto& item : ctx.model.tag_draft.selection_order)
            if (list_contains(names, item) && ctx.title_parts_ticked[item]) ticked.push_back(item);
        const std::string text = join(ticked, ",");
        ctx.model.stage("TITLE_PARTS", text);
    };

    for (const auto& n : names) {
        QCheckBox* box = (*boxes)[n];
        QObject::connect(box, &QCheckBox::toggled, box, [&ctx, box, n, names](bool on) {
            auto& order = ctx.model.tag_draft.selection_order;
            if (!on) {
                int ticked = 0;
                // title_parts_ticked still holds the state before this click, so the box being
                // unticked is counted. One or fewer therefore means that it is the last part, and
                // it has to stay.
                for (const auto& m : names) ticked += ctx.title_parts_ticked[m] ? 1 : 0;
                if (ticked <= 1) {
                    // Without the blocker, setChecked(true) would run this same handler again from
                    // within itself.
                    QSignalBlocker block(box);
                    box->setChecked(true);
                    QPointer<QWidget> root(ctx.root);
                    // The warning waits until the click has been handled, and is dropped if the
                    // window has gone by then.
                    QTimer::singleShot(10, ctx.root, [root] {
                        if (root)
                            show_small_warning(root, "settings.title_parts.validation.cannot_remove_all",
                                               "title_parts_warning");
                    });
                    return;
                }
                // The part leaves the order entirely, so ticking it again puts it last: from
                // {"date","title"}, unticking and ticking the date gives {"title","date"}. This is
                // how the user rearranges the title.
                order.erase(std::remove(order.begin(), order.end(), n), order.end());
            } else if (!list_contains(order, n)) {
                order.push_back(n);
            }
            ctx.title_parts_ticked[n] = on;
            ctx.model.tag_draft.dirty = true;
            ctx.rebuild_title_parts();
            if (ctx.update_preview) ctx.update_preview();
        });
    }

    QObject::connect(reset, &QPushButton::clicked, reset, [&ctx, names, boxes, sep_entry] {
        for (const auto& n : names) {
            // Blocked so that the toggled handler does not append parts one by one; the order is
            // set as a whole below.
            QSignalBlocker block((*boxes)[n]);
            (*boxes)[n]->setChecked(true);
            ctx.title_parts_ticked[n] = true;
        }
        auto& order = ctx.model.tag_draft.selection_order;
        // The tags share this list and must survive the reset. {"title","A","date","B"} becomes
        // {"date","time","title","A","B"}: parts first in default order, then the tags in the
        // order they had.
        std::vector<std::string> rest;
        for (const auto& item : order)
            if (!list_contains(names, item)) rest.push_back(item);
        order = names;
        order.insert(order.end(), rest.begin(), rest.end());
        ctx.model.tag_draft.dirty = true;
        ctx.title_separator = "_";
        if (!sep_entry->hasFocus()) sep_entry->setText(QStringLiteral("_"));
        ctx.model.stage("TITLE_SEPARATOR", std::string("_"));
        ctx.rebuild_title_parts();
        if (ctx.update_preview) ctx.update_preview();
    });
    QObject::connect(details, &QPushButton::clicked, details, [&ctx] {
        // At most one details dialog is open; a second click brings the existing one to the front.
        if (QWidget* open = ctx.find_child_dialog(QStringLiteral("title_details_dialog"))) {
            open->raise();
            open->activateWindow();
            return;
        }
        ctx.content->setFocus(Qt::OtherFocusReason);
        open_title_details_dialog(ctx);
    });

    // The preview frame.
    auto* frame = new QGroupBox(tq("settings.title_preview.heading"), ctx.content);
    frame->setObjectName(QStringLiteral("title_preview_frame"));
    ctx.on_relabel(frame, [frame] { frame->setTitle(tq("settings.title_preview.heading")); });
    auto* fv = new QVBoxLayout(frame);
    fv->setContentsMargins(8, 8, 8, 8);
    auto* preview = new QLabel(frame);
    preview->setObjectName(QStringLiteral("title_preview_label"));
    preview->setWordWrap(true);
    preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = preview->font();
    f.setPixelSize(18);
    preview->setFont(f);
    fv->addWidget(preview);
    ctx.add_row(frame, 8, 4);

    // Collects its input afresh on each call, so a handler only has to update the shared state and
    // call this. It does nothing once the label is gone.
    ctx.update_preview = [&ctx, names, preview = QPointer<QLabel>(preview)] {
        if (!preview) return;
        try {
            PreviewInput in;
            for (const auto& item : ctx.model.tag_draft.selection_order)
                if (list_contains(names, item) && ctx.title_parts_ticked[item]) in.ticked_parts.push_back(item);
            in.separator = ctx.title_separator;
            auto format = [&](const char* key, const char* fallback) {
                // A staged value wins because it is the user's latest edit, then the environment,
                // then the stored setting, then the fallback. A blank value at one step is passed
                // over, so the preview does not end up with an empty format.
                if (auto s = ctx.model.staged_value(key); s && s->is_string() && !trim(s->get<std::string>()).empty())
                    return s->get<std::string>();
                if (auto e = get_env(key); e && !trim(*e).empty()) return *e;
                std::string stored_value = text_or_empty(ctx.model.persisted(), key);
                return trim(stored_value).empty() ? std::string(fallback) : stored_value;
            };
            in.date_format = format("DATE_FORMAT", "%Y_%m_%d");
            in.time_format = format("TIME_FORMAT", "%H%M%S");
            in.title_sample = t("settings.title_parts.title");
            if (ctx.model.config().include_project_title) in.project_sample = t("settings.title_parts.project");
            // Both tag callbacks are empty until build_tag_controls has run. Until then the
            // preview gets no tags.
            if (ctx.ticked_tags) in.tags = ctx.ticked_tags();
            in.pattern = ctx.model.tag_draft.pattern;
            // Any value other than "head" counts as tail, as it does for the radio buttons.
            in.tail = ctx.model.tag_draft.position != "head";
            in.tags_shown = ctx.tags_shown ? ctx.tags_shown() : true;
            preview->setText(qs(build_title_preview(in, local_now())));
        } catch (...) {
            // A failure is logged and the label keeps its last text, so a preview problem does not
            // get in the way of the edit that caused the update.
            log_swallowed_exception("Title preview could not be built");
        }
    };
    // A dark theme needs a light text; the light themes use #222.
    preview->setProperty("ludraDarkForeground", true);
    ctx.grey(preview, "#222222");
    if (theme_palette(current_theme_name()).dark)
        preview->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(theme_palette(current_theme_name()).foreground)));

    // Comes after the draft and update_preview are in place and before the first preview, which
    // needs the tag callbacks set by this call.
    build_tag_controls(ctx);
    ctx.rebuild_title_parts();
    ctx.update_preview();
}

// Errors are logged here rather than passed on, because this runs from a button's click handler
// and Qt does not support exceptions thrown through its signal delivery. The settings window stays
// usable without the dialog.
void open_title_details_dialog(SettingsContext& ctx) {
    try {
        auto* d = new TitleDetailsDialog(ctx);
        d->show_in_front();
    } catch (const std::exception& e) {
        log_warning("Title details could not be opened", {{"error", e.what()}});
    }
}

}  // namespace ludra
