// SPDX-License-Identifier: MIT
// The output formats (at least one stays chosen) and the output-details
// sub-dialog: per-format folders, HTML style and font, PDF page and font.
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/save_notices.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/link_label.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace ludra {
namespace {

using J = SettingsMap;
// The index into this table is shared by kFormatLabels, the path and subfolder keys, dirs_, subs_,
// the section's checkboxes and the flags in the model, so a reorder has to touch them together.
// "pdf" has to stay at index 3: the section puts the first three boxes on rows of their own and
// box 3 beside the details button.
const char* const kFormats[] = {"html", "txt", "md", "pdf"};
const char* const kFormatLabels[] = {"settings.output.format.html", "settings.output.format.txt",
                                     "settings.output.format.md", "settings.output.format.pdf_note"};

// Accepts both stored shapes, a list of strings or one comma-separated string, and compares
// trimmed lower-case names with kFormats. Names outside the table are dropped: " PDF,txt,docx"
// gives {false, true, false, true}. A value of another type, null included, leaves no items and
// ends in the fallback.
std::array<bool, 4> initial_formats(const J& stored) {
    std::vector<std::string> items;
    if (stored.is_array()) {
        for (const auto& i : stored)
            if (i.is_string()) items.push_back(to_lower_ascii(trim(i.get<std::string>())));
    } else if (stored.is_string()) {
        for (auto& p : split(stored.get<std::string>(), ',')) items.push_back(to_lower_ascii(trim(p)));
    }
    std::array<bool, 4> on{};
    bool any = false;
    for (std::size_t i = 0; i < 4; ++i) {
        on[i] = std::find(items.begin(), items.end(), kFormats[i]) != items.end();
        any = any || on[i];
    }
    // Nothing recognised means html is ticked. The toggle handler in the section relies on
    // starting with at least one format on.
    if (!any) on[0] = true;
    return on;
}

// The PDF fonts offered by name, each only where its file exists.
struct CatalogueFont {
    const char* name;
    const char* path;
};
// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid. Whether a file is there is tested in fill_pdf_fonts, at each
// fill of the list.
const std::vector<CatalogueFont>& font_catalogue() {
    static const std::vector<CatalogueFont> fonts = {
        {"游ゴシック Medium", "C:/Windows/Fonts/YuGothM.ttc"},
        {"游ゴシック Regular", "C:/Windows/Fonts/YuGothR.ttc"},
        {"メイリオ", "C:/Windows/Fonts/meiryo.ttc"},
        {"BIZ UDゴシック", "C:/Windows/Fonts/BIZ-UDGothicR.ttc"},
        {"游明朝", "C:/Windows/Fonts/yumin.ttf"},
        {"BIZ UD明朝", "C:/Windows/Fonts/BIZ-UDMinchoM.ttc"},
        {"MS ゴシック", "C:/Windows/Fonts/msgothic.ttc"},
        {"MS 明朝", "C:/Windows/Fonts/msmincho.ttc"},
        // Debian's Japanese faces (fonts-noto-cjk).
        {"Noto Sans CJK", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
        {"Noto Serif CJK", "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"},
    };
    return fonts;
}
// The error_code overload reports a path that can't be queried as false instead of throwing, so
// such a font is just left out of the list.
bool file_exists(const char* path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
// Used for comparing paths; the stored path keeps the separators it came with.
std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// std::stod stops at the first character it can't use, so the whole text counts as a number only
// when it used every character. "12.5" passes with 4 of 4 used, while "12mm" uses 2 of 4 and is
// refused.
bool is_decimal(const std::string& text) {
    const std::string s = trim(text);
    if (s.empty()) return false;
    try {
        std::size_t used = 0;
        (void)std::stod(s, &used);
        return used == s.size();
    } catch (...) {
        return false;  // not a number: the caller refuses the value
    }
}
// Checks the digits by hand after at most one sign: "+12" passes, "12.5" fails on the point, and a
// lone "+" fails because nothing is left once the sign is gone.
bool is_integer(const std::string& text) {
    std::string s = trim(text);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives an edit field something to show for whatever type was stored: a missing key or null
// becomes empty text, a string comes back without quotes, and another type is written as JSON, so
// the number 10 becomes "10".
std::string text_of(const J& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Edits a copy of the output details held in its widgets. build() fills them from the model's
// pdf_settings, collect() reads them back as a map, and apply_changes() writes that map to the
// model and part of it to the environment. Comparing collect() with opening_ tells whether there
// is anything to save.
class OutputDetailsDialog : public SettingsSubDialog {
public:
    explicit OutputDetailsDialog(SettingsContext& ctx)
        : SettingsSubDialog(ctx, "output_details_dialog", "settings.output.details.title", "output_details_dialog") {
        build();
        // The baseline is read back from the widgets, not taken from the stored map. A missing
        // page size, for example, shows as A4 and is collected as "A4"; measured against the raw
        // map, an untouched dialog would count as changed.
        opening_ = collect();
    }

    bool apply_changes() override {
        // entries_ follows the order of num_keys: 0 is the margin and 4 the line spacing, which
        // may have decimals, while 1 to 3 are font sizes and must be integers.
        const std::string margin = entries_[0]->text().toStdString(), spacing = entries_[4]->text().toStdString();
        // The five numbers are checked before anything is written, so a refusal leaves the model,
        // the environment and opening_ as they were.
        if (!is_decimal(margin) || !is_decimal(spacing) || !is_integer(entries_[1]->text().toStdString()) ||
            !is_integer(entries_[2]->text().toStdString()) || !is_integer(entries_[3]->text().toStdString())) {
            settings_prompt(this, PromptKind::Warning, t("app.name"), t("settings.invalid_number"));
            return false;
        }
        const J values = collect();
        for (auto it = values.begin(); it != values.end(); ++it) {
            // Writes key by key, so entries of pdf_settings that collect() doesn't produce
            // survive.
            ctx_.model.pdf_settings[it.key()] = it.value();
            // The PDF_ prefix takes in PDF_SAVE_DIRECTORY along with the page and font keys. The
            // folders of the other three formats and the USE_..._SUBFOLDER flags go to the model
            // alone.
            const bool env_key = it.key() == "HTML_STYLE" || it.key() == "HTML_FONT_FAMILY" ||
                                 starts_with(it.key(), "PDF_");
            if (env_key) set_env(it.key(), env_text_of(it.value()));
        }
        // The saved values become the new baseline, so changed() is false again until the next
        // edit.
        opening_ = values;
        return true;
    }

protected:
    // Compares values, not edits: typing something and undoing it, or adding spaces around a
    // folder that collect() trims off, counts as no change.
    bool changed() const override { return collect() != opening_; }

private:
    void build() {
        const J& s = ctx_.model.pdf_settings;
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* body = new QWidget(scroll);
        auto* grid = new QGridLayout(body);
        grid->setContentsMargins(16, 12, 16, 8);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(4);
        // One running row number, shared by reference with the bold and rule helpers. The last
        // widget placed on a row does the row++, so a widget added to an existing row has to go
        // before that one.
        int row = 0;
        auto bold = [&](const char* key) {
            QLabel* l = ctx_.label(key, body, true);
            grid->addWidget(l, row++, 0, 1, 4);
        };
        bold("settings.output.individual.header");
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string f = kFormats[i];
            const std::string up = to_upper_ascii(f);
            static const char* const path_keys[] = {"settings.output.path.html", "settings.output.path.txt",
                                                    "settings.output.path.md", "settings.output.path.pdf"};
            static const char* const sub_keys[] = {"settings.output.subfolder.html", "settings.output.subfolder.txt",
                                                   "settings.output.subfolder.md", "settings.output.subfolder.pdf"};
            QLabel* caption = ctx_.label(path_keys[i], body);
            // A flag missing from the settings shows as unticked.
            auto sub_it = s.find("USE_" + up + "_SUBFOLDER");
            QCheckBox* sub = ctx_.check(sub_keys[i], sub_it != s.end() && norm_flag(*sub_it), body);
            sub->setObjectName(qs("subfolder_" + f));
            grid->addWidget(caption, row, 0, 1, 2);
            grid->addWidget(sub, row++, 2, 1, 2);
            auto* entry = new QLineEdit(qs(text_of(s, (up + "_SAVE_DIRECTORY").c_str())), body);
            entry->setObjectName(qs("path_" + f));
            QPushButton* browse = ctx_.button("settings.browse", body);
            browse->setObjectName(qs("browse_" + f));
            QPushButton* reset = ctx_.button("settings.details.reset", body);
            reset->setObjectName(qs("reset_" + f));
            set_button_colour_role(reset, "secondary");
            grid->addWidget(entry, row, 0, 1, 2);
            grid->addWidget(browse, row, 2);
            grid->addWidget(reset, row++, 3);
            // entry is captured by value because the pointer is local to this pass of the loop.
            // The picker starts from the folder now in the field, and an empty result leaves the
            // text alone.
            QObject::connect(browse, &QPushButton::clicked, this, [this, entry] {
                if (auto dir = choose_folder(this, t("settings.select_save_dir"), entry->text().toStdString()))
                    entry->setText(qs(*dir));
            });
            // Reset empties the field and nothing more; the stored folder changes when the dialog
            // is applied.
            QObject::connect(reset, &QPushButton::clicked, entry, &QLineEdit::clear);
            dirs_[i] = entry;
            subs_[i] = sub;
        }
        auto rule = [&] {
            auto* line = new QFrame(body);
            line->setFrameShape(QFrame::HLine);
            line->setStyleSheet(QStringLiteral("color: #dddddd;"));
            grid->addWidget(line, row++, 0, 1, 4);
        };
        rule();
        bold("settings.output.html.header");
        grid->addWidget(ctx_.label("settings.html.style", body), row, 0);
        style_ = new QComboBox(body);
        style_->setObjectName(QStringLiteral("html_style_combo"));
        style_->addItem(tq("settings.html_style.simple"), QStringLiteral("simple"));
        style_->addItem(tq("settings.html_style.modern"), QStringLiteral("modern"));
        // Anything but exactly "simple", a missing value included, selects modern. collect() uses
        // the same rule on the item's data, so translated labels don't reach the settings.
        style_->setCurrentIndex(text_of(s, "HTML_STYLE") == "simple" ? 0 : 1);
        // The guard turns the callback into a no-op once the combo is destroyed.
        ctx_.on_relabel(style_, [c = QPointer<QComboBox>(style_)] {
            if (!c) return;
            c->setItemText(0, tq("settings.html_style.simple"));
            c->setItemText(1, tq("settings.html_style.modern"));
        });
        grid->addWidget(style_, row++, 1);
        grid->addWidget(ctx_.label("settings.html.font_family", body), row, 0);
        font_ = new QComboBox(body);
        font_->setObjectName(QStringLiteral("html_font_combo"));
        // Has to come before the lineEdit() and completer() calls below, which return null on a
        // combo that isn't editable.
        font_->setEditable(true);
        // Keeps a typed name from being added to the list when Enter is pressed.
        font_->setInsertPolicy(QComboBox::NoInsert);
        // The default entry has to stay at index 0: the activated handler and the relabel callback
        // address it by that index.
        font_->addItem(tq("settings.html.font_family.default"));
        QStringList families = QFontDatabase().families();
        families.removeDuplicates();
        std::sort(families.begin(), families.end(),
                  [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        font_->addItems(families);
        // On an editable combo this sets the text itself, so a stored family that isn't installed
        // here is still shown and kept. An empty value leaves the line empty and lets the
        // placeholder show.
        font_->setCurrentText(qs(text_of(s, "HTML_FONT_FAMILY")));
        font_->lineEdit()->setPlaceholderText(tq("settings.html.font_family.placeholder"));
        font_->completer()->setCompletionMode(QCompleter::PopupCompletion);
        font_->completer()->setCaseSensitivity(Qt::CaseInsensitive);
        font_->completer()->setFilterMode(Qt::MatchStartsWith);
        // Picking the default entry would leave its label in the edit line as if it were a family
        // name. Clearing the line brings the placeholder back and makes collect() store an empty
        // family.
        QObject::connect(font_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
            if (index == 0) font_->setCurrentText(QString());
        });
        ctx_.on_relabel(font_, [c = QPointer<QComboBox>(font_)] {
            if (!c) return;
            c->setItemText(0, tq("settings.html.font_family.default"));
            c->lineEdit()->setPlaceholderText(tq("settings.html.font_family.placeholder"));
        });
        font_->setMinimumWidth(ctx_.char_width(28));
        grid->addWidget(font_, row++, 1, 1, 3);
        rule();
        bold("settings.output.pdf.header");
        grid->addWidget(ctx_.label("settings.pdf.page_size", body), row, 0);
        page_ = new QComboBox(body);
        page_->setObjectName(QStringLiteral("pdf_page_size"));
        page_->addItems({QStringLiteral("A4"), QStringLiteral("LETTER")});
        // Whatever isn't LETTER after trimming and upper-casing is shown as A4.
        page_->setCurrentIndex(to_upper_ascii(trim(text_of(s, "PDF_PAGE_SIZE"))) == "LETTER" ? 1 : 0);
        grid->addWidget(page_, row, 1);
        landscape_ = ctx_.check("settings.pdf.landscape", text_of(s, "PDF_LANDSCAPE") == "1", body);
        landscape_->setObjectName(QStringLiteral("pdf_landscape"));
        grid->addWidget(landscape_, row++, 2, 1, 2);
        static const char* const num_keys[] = {"PDF_MARGIN_MM", "PDF_BODY_FONT_SIZE", "PDF_TITLE_FONT_SIZE",
                                               "PDF_HEADER_FONT_SIZE", "PDF_LINE_SPACING_MM"};
        static const char* const num_labels[] = {"settings.pdf.margin_mm", "settings.pdf.body_font_size",
                                                 "settings.pdf.title_font_size", "settings.pdf.header_font_size",
                                                 "settings.pdf.line_spacing_mm"};
        static const char* const num_names[] = {"pdf_margin", "pdf_body_size", "pdf_title_size", "pdf_header_size",
                                                "pdf_line_spacing"};
        for (int i = 0; i < 5; ++i) {
            auto* e = new QLineEdit(qs(text_of(s, num_keys[i])), body);
            e->setObjectName(QString::fromLatin1(num_names[i]));
            e->setMaximumWidth(ctx_.char_width(12));
            // Two per row keeps the dialog short.
            grid->addWidget(ctx_.label(num_labels[i], body), row, (i % 2) * 2);
            grid->addWidget(e, row, (i % 2) * 2 + 1);
            // The row moves on after the right-hand fields (i = 1 and 3) and after i = 4, which
            // stands alone in columns 0 and 1. Without the second test the PDF font row would be
            // laid over the line spacing.
            if (i % 2 == 1 || i == 4) ++row;
            entries_[i] = e;
        }
        grid->addWidget(ctx_.label("settings.pdf.ttf_label", body), row, 0);
        // Has to be set before fill_pdf_fonts(), which picks the current entry from it.
        ttf_path_ = text_of(s, "PDF_TTF_PATH");
        pdf_font_ = new QComboBox(body);
        pdf_font_->setObjectName(QStringLiteral("pdf_font_combo"));
        fill_pdf_fonts();
        QObject::connect(pdf_font_, QOverload<int>::of(&QComboBox::activated), this,
                         [this](int index) { on_pdf_font_chosen(index); });
        // A change of language rebuilds the whole list, and the choice is found again from
        // ttf_path_. QComboBox emits activated for the user's choices, not for changes made in
        // code, so the refill doesn't run on_pdf_font_chosen().
        ctx_.on_relabel(pdf_font_, [this, g = QPointer<QComboBox>(pdf_font_)] {
            if (g) fill_pdf_fonts();
        });
        grid->addWidget(pdf_font_, row++, 1, 1, 3);
        grid->setColumnStretch(1, 1);
        // The empty row after the last one takes up the spare height, so the fields stay together
        // at the top.
        grid->setRowStretch(row, 1);
        scroll->setWidget(body);
        outer->addWidget(scroll, 1);

        auto* buttons = ctx_.details_buttons(this, [this] { save_and_close(); }, [this] { cancel_and_close(); });
        buttons->setContentsMargins(16, 6, 16, 10);
        outer->addLayout(buttons);
        fix_foregrounds_best_effort(this);

        // 720 wide; the content's height, at most 85 % of the screen.
        const ScreenMetrics m = screen_metrics();
        const int screen_h = m.primary_work_area ? m.primary_work_area->height() : m.primary_screen_size.height();
        // Without a known screen height the cap falls back to 600 pixels.
        const int cap = screen_h > 0 ? static_cast<int>(screen_h * 0.85) : 600;
        body->adjustSize();
        const auto* save = findChild<QPushButton*>(QStringLiteral("details_save"));
        // The button row lies outside the scroll area, so its height, read from the save button,
        // is added to that of the content, with 20 pixels for margins.
        const int want = body->sizeHint().height() + (save ? save->sizeHint().height() : 0) + 20;
        // On a 1000-pixel work area the cap is 850: content wanting 700 gets 700, 1200 is cut to
        // 850 and scrolls, and 250 is raised to 400. The floor of 200 is applied last, so it wins
        // over the cap on a very low screen.
        const int h = std::max(200, std::min(cap, std::max(want, 400)));
        setFixedSize(720, h);
        const std::string def = default_geom_primary_center(720, h);
        // Runs before the saved geometry is read back below. The size was fixed above, so just the
        // position is taken from it.
        sanitize_saved_geom_or_reset(geometry_name_, def);
        auto g = parse_geometry(get_window_geometry(geometry_name_).value_or(def));
        if (g) move(g->x, g->y);
    }

    // Builds the list in an order show_pdf_path() depends on: the automatic entry with empty data
    // at index 0, the catalogue fonts found on this machine, and the "<browse>" entry last.
    void fill_pdf_fonts() {
        pdf_font_->clear();
        pdf_font_->addItem(tq("settings.pdf.font.auto"), QString());
        for (const auto& f : font_catalogue())
            if (file_exists(f.path)) pdf_font_->addItem(QString::fromUtf8(f.name), QString::fromUtf8(f.path));
        pdf_font_->addItem(tq("settings.pdf.font.custom"), QStringLiteral("<browse>"));
        show_pdf_path();
    }

    // What the current path stands for: "Default (auto)", a catalogue name, or the path.
    void show_pdf_path() {
        if (ttf_path_.empty()) {
            pdf_font_->setCurrentIndex(0);
            return;
        }
        const std::string norm = forward_slashes(ttf_path_);
        // Skips the automatic entry at 0 and the browse entry at the end: with 6 items it tests 1
        // to 4. Both sides are compared with forward slashes, so a path saved with backslashes
        // still finds its catalogue name.
        for (int i = 1; i + 1 < pdf_font_->count(); ++i)
            if (forward_slashes(pdf_font_->itemData(i).toString().toStdString()) == norm) {
                pdf_font_->setCurrentIndex(i);
                return;
            }
        int custom = pdf_font_->findData(qs(ttf_path_));
        if (custom < 0) {
            // A path outside the catalogue gets its own entry just before the browse one. With 6
            // items it goes in at 5, the count becomes 7, and count - 2 is 5 again, while browse
            // stays last.
            pdf_font_->insertItem(pdf_font_->count() - 1, qs(ttf_path_), qs(ttf_path_));
            custom = pdf_font_->count() - 2;
        }
        pdf_font_->setCurrentIndex(custom);
    }

    // The browse entry is an action, not a value. If the file picker returns nothing, ttf_path_
    // keeps its old value and show_pdf_path() moves the combo back from "<browse>" to the font in
    // force. The automatic entry carries empty data and so clears the path.
    void on_pdf_font_chosen(int index) {
        const QString data = pdf_font_->itemData(index).toString();
        if (data == QLatin1String("<browse>")) {
            if (auto file = choose_font_file(this, t("settings.browse_font_ttf_title"))) ttf_path_ = *file;
        } else {
            ttf_path_ = data.toStdString();
        }
        show_pdf_path();
    }

    // Reads the widgets and ttf_path_ into a map with the same keys on every call, which is what
    // lets two results be compared with ==. The subfolder flags are booleans; the rest are
    // strings, the numbers included, trimmed but not checked here.
    J collect() const {
        J out = J::object();
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string up = to_upper_ascii(kFormats[i]);
            out[up + "_SAVE_DIRECTORY"] = trim(dirs_[i]->text().toStdString());
        }
        for (std::size_t i = 0; i < 4; ++i)
            out["USE_" + to_upper_ascii(kFormats[i]) + "_SUBFOLDER"] = subs_[i]->isChecked();
        out["HTML_STYLE"] = style_->currentData().toString() == QLatin1String("simple") ? "simple" : "modern";
        std::string font = trim(font_->currentText().toStdString());
        // The translated default label in the edit line means no family, so it is stored as empty
        // text and doesn't depend on the language.
        if (font == t("settings.html.font_family.default")) font.clear();
        out["HTML_FONT_FAMILY"] = font;
        std::string page = to_upper_ascii(trim(page_->currentText().toStdString()));
        out["PDF_PAGE_SIZE"] = page.empty() ? "A4" : page;
        // Stored as the text "1" or "0"; build() ticks the box on exactly "1".
        out["PDF_LANDSCAPE"] = landscape_->isChecked() ? "1" : "0";
        static const char* const num_keys[] = {"PDF_MARGIN_MM", "PDF_BODY_FONT_SIZE", "PDF_TITLE_FONT_SIZE",
                                               "PDF_HEADER_FONT_SIZE", "PDF_LINE_SPACING_MM"};
        for (int i = 0; i < 5; ++i) out[num_keys[i]] = trim(entries_[i]->text().toStdString());
        out["PDF_TTF_PATH"] = trim(ttf_path_);
        return out;
    }

    std::array<QLineEdit*, 4> dirs_{};
    std::array<QCheckBox*, 4> subs_{};
    std::array<QLineEdit*, 5> entries_{};
    QComboBox* style_ = nullptr;
    QComboBox* font_ = nullptr;
    QComboBox* page_ = nullptr;
    QCheckBox* landscape_ = nullptr;
    QComboBox* pdf_font_ = nullptr;
    // The chosen PDF font, empty for automatic. This is the value that counts; the combo merely
    // displays it and is rebuilt from it.
    std::string ttf_path_;
    // What collect() returned when the dialog was built or last applied.
    J opening_;
};

// Handles a click on the install link. Without an installer function it shows the dependency text
// and stops; otherwise it asks first, and any answer but Yes ends it there.
void on_install_link(SettingsContext& ctx) {
    const DialogConfig& c = ctx.model.config();
    if (!c.install_pdf_support_fn) {
        // No installer on this system: name the packages that bring PDF
        // support, as the save road does.
        settings_prompt(ctx.root, PromptKind::Info, t("app.name"), pdf_dependency_text());
        return;
    }
    if (settings_prompt(ctx.root, PromptKind::YesNo, t("app.name"), t("settings.pdf.install.confirm")) !=
        PromptAnswer::Yes)
        return;
    // Stays false if the installer throws, so an exception leads to the same failure message as a
    // plain false.
    bool ok = false;
    try {
        ok = c.install_pdf_support_fn();
    } catch (const std::exception& e) {
        log_warning("PDF support installation failed", {{"error", e.what()}});
    }
    settings_prompt(ctx.root, ok ? PromptKind::Info : PromptKind::Error, t("app.name"),
                    t(ok ? "settings.pdf.install.success" : "settings.pdf.install.fail"));
}

}  // namespace

// Loads the formats and PDF details into the model first, because the checkboxes, their handlers
// and the details dialog work on that copy. The handlers hold ctx by reference, so it has to
// outlive the widgets made here.
void build_output_formats_section(SettingsContext& ctx) {
    ctx.heading("settings.output_formats.title", 12, 4);
    const J& p = ctx.model.persisted();
    const J stored = p.contains("OUTPUT_FORMAT") ? p["OUTPUT_FORMAT"] : J();
    ctx.model.formats = initial_formats(stored);
    ctx.model.pdf_settings = pdf_settings_from(p);
    std::array<QCheckBox*, 4> boxes{};
    for (std::size_t i = 0; i < 4; ++i) {
        QCheckBox* box = ctx.check(kFormatLabels[i], (*ctx.model.formats)[i]);
        box->setObjectName(QStringLiteral("format_") + QString::fromLatin1(kFormats[i]));
        boxes[i] = box;
    }
    // Connected after the boxes got their first state, so filling them in stages nothing.
    for (std::size_t i = 0; i < 4; ++i) {
        QCheckBox* box = boxes[i];
        QObject::connect(box, &QCheckBox::toggled, box, [&ctx, box, i](bool on) {
            auto& f = *ctx.model.formats;
            // f still holds the state from before this click. With {true, false, false, false},
            // unticking html finds a count of 1 and f[0] set, so it is refused; with html and txt
            // on, the count is 2 and "txt" is staged.
            if (!on && std::count(f.begin(), f.end(), true) == 1 && f[i]) {
                // The last chosen format stays chosen.
                QSignalBlocker block(box);
                box->setChecked(true);
                QPointer<QWidget> root(ctx.root);
                // The warning waits until this handler has returned. The timer is tied to the
                // window, and the QPointer is tested again before it is used.
                QTimer::singleShot(10, ctx.root, [root] {
                    if (root)
                        show_small_warning(root, "settings.output_formats.validation.cannot_remove_all",
                                           "output_formats_warning");
                });
                return;
            }
            f[i] = on;
            std::vector<std::string> ticked;
            for (std::size_t k = 0; k < 4; ++k)
                if (f[k]) ticked.emplace_back(kFormats[k]);
            // The order is that of kFormats, not of the clicks: ticking txt first and html later
            // still gives "html,txt".
            const std::string text = join(ticked, ",");
            // The configuration decides whether a list or the comma-separated text is staged;
            // initial_formats() reads both. The environment gets the text form either way.
            if (ctx.model.config().stage_format_as_list) {
                J list = J::array();
                for (auto& s : ticked) list.push_back(s);
                ctx.model.stage("OUTPUT_FORMAT", list, false);
            } else {
                ctx.model.stage("OUTPUT_FORMAT", text, false);
            }
            set_env("OUTPUT_FORMATS", text);
            set_env("OUTPUT_FORMAT", text);
        });
    }
    for (std::size_t i = 0; i < 3; ++i) ctx.add_row(boxes[i], 1, 1);

    auto* right = new QWidget(ctx.content);
    auto* h = new QHBoxLayout(right);
    h->setContentsMargins(8, 0, 0, 0);
    h->setSpacing(10);
    QPushButton* details = ctx.button("settings.output.details", right, 14);
    details->setObjectName(QStringLiteral("output_details_button"));
    h->addWidget(details);
    QObject::connect(details, &QPushButton::clicked, details, [&ctx] { open_output_details_dialog(ctx); });
    bool has_pdf = true;
    try {
        // With no check function PDF support is taken as present. If the check throws, the
        // assignment doesn't happen, has_pdf stays true and the install link isn't shown.
        has_pdf = !ctx.model.config().has_pdf_support_fn || ctx.model.config().has_pdf_support_fn();
    } catch (...) {
        log_swallowed_exception("PDF support check failed in the settings window");
    }
    if (!has_pdf) {
        auto* link = new LinkLabel(tq("settings.pdf.install_link"), [&ctx] { on_install_link(ctx); }, right);
        link->setObjectName(QStringLiteral("pdf_install_link"));
        QFont f = link->font();
        f.setUnderline(true);
        link->setFont(f);
        QPointer<QLabel> g(link);
        ctx.on_relabel(link, [g] {
            if (g) g->setText(tq("settings.pdf.install_link"));
        });
        h->addWidget(link);
    }
    ctx.add_row(boxes[3], right, 1, 1);
}

void open_output_details_dialog(SettingsContext& ctx) {
    // A dialog that is already open is brought forward instead of making a second one, which would
    // hold its own copy of the same settings.
    if (QWidget* open = ctx.find_child_dialog(QStringLiteral("output_details_dialog"))) {
        open->raise();
        open->activateWindow();
        return;
    }
    try {
        // The constructor builds the whole dialog, so a std::exception raised while filling it is
        // logged here instead of escaping from the click handler.
        auto* d = new OutputDetailsDialog(ctx);
        d->show_in_front();
    } catch (const std::exception& e) {
        log_warning("Output details could not be opened", {{"error", e.what()}});
    }
}

}  // namespace ludra
