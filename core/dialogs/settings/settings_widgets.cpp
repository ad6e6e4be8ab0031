// SPDX-License-Identifier: MIT
#include "core/base/logger.hpp"
#include "core/dialogs/settings/settings_context_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/dialog_timers.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace ludra {

// Supplies the building blocks of the settings window: translated labels, check boxes and buttons,
// grid rows, a timed note, small warnings and the base class of its sub-dialogs. Widgets made
// through SettingsContext register a callback that relabel_all() runs to fetch their text again by
// translation key. Sub-dialogs enrol themselves with the context, end through a save or a cancel
// path, and are restyled together with the root window by switch_theme_everywhere().
QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tq(const char* key) { return QString::fromStdString(t(key)); }

// --- the invalid-character note ------------------------------------------------------------

InvalidCharsPopup::InvalidCharsPopup(QWidget* owner) : QLabel(owner, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("invalid_chars_popup"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The note must not take activation from the window, or the entry would lose the typing it
    // comments on.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { hide(); });
}

void InvalidCharsPopup::trigger(QLineEdit* entry) {
    if (!entry) return;
    // Looked up on each trigger, because the theme can change while the note object lives on. A
    // window without an applied theme uses the current theme name.
    const std::string theme = applied_theme(parentWidget() ? parentWidget()->window() : nullptr);
    const ThemePalette& p = theme_palette(theme.empty() ? current_theme_name() : theme);
    setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; padding: 4px 8px; }")
                      .arg(QString::fromLatin1(p.surface), QString::fromLatin1(p.foreground),
                           QString::fromLatin1(p.dark ? p.light : p.dark_colour)));
    setText(tq("settings.title_parts.separator.invalid_chars"));
    adjustSize();
    // Two pixels below the entry, in global coordinates because the note is a top-level window.
    move(entry->mapToGlobal(QPoint(0, entry->height() + 2)));
    show();
    raise();
    // Starting a running timer begins the two seconds anew, so the note stays up while further
    // invalid characters arrive.
    timer_.start(2000);
}

void InvalidCharsPopup::dismiss() {
    timer_.stop();
    hide();
}

// --- context helpers ----------------------------------------------------------------------------

void SettingsContext::on_relabel(QObject* object, std::function<void()> fn) {
    relabels.push_back({object, std::move(fn)});
}

// Each callback has its own try block: one that throws is logged and the remaining widgets still
// get their new text.
void SettingsContext::relabel_all() {
    for (auto& r : relabels) {
        if (!r.object) continue;
        try {
            r.fn();
        } catch (...) {
            log_swallowed_exception("Settings window could not relabel a widget");
        }
    }
}

void SettingsContext::add_child_dialog(QWidget* window, std::function<bool()> apply) {
    child_dialogs.push_back({window, std::move(apply)});
}

// Prunes the list as a side effect, then returns a copy, so a caller can walk the result while
// child_dialogs changes. A dialog that is registered but not yet visible is dropped too, so this
// must not run between a sub-dialog's construction and its show.
std::vector<SettingsContext::Child> SettingsContext::open_child_dialogs() {
    child_dialogs.erase(std::remove_if(child_dialogs.begin(), child_dialogs.end(),
                                       [](const Child& c) { return !c.window || !c.window->isVisible(); }),
                        child_dialogs.end());
    return child_dialogs;
}

QWidget* SettingsContext::find_child_dialog(const QString& object_name) {
    for (const auto& c : open_child_dialogs())
        if (c.window && c.window->objectName() == object_name) return c.window;
    return nullptr;
}

// Widths are counted in zero digits of the window's font, so they grow with it: where a digit is 8
// pixels wide, char_width(10) gives 80. The content widget's font serves while there is no root.
int SettingsContext::char_width(int n) const {
    return (root ? root->fontMetrics() : content->fontMetrics()).horizontalAdvance(QLatin1Char('0')) * n;
}

QLabel* SettingsContext::label(const char* key, QWidget* parent, bool bold, int point_delta) {
    auto* l = new QLabel(tq(key), parent ? parent : content);
    if (bold || point_delta) {
        QFont f = l->font();
        f.setBold(bold);
        if (point_delta) f.setPointSizeF(f.pointSizeF() + point_delta);
        l->setFont(f);
    }
    QPointer<QLabel> g(l);
    // The callback keeps the key pointer, not a copy of the text, so the key must outlive the
    // label, as a string literal does. The same holds for check() and button().
    on_relabel(l, [g, key] {
        if (g) g->setText(tq(key));
    });
    return l;
}

QCheckBox* SettingsContext::check(const char* key, bool on, QWidget* parent) {
    auto* c = new QCheckBox(tq(key), parent ? parent : content);
    // Set before a caller can connect a slot, so the initial state triggers no handler.
    c->setChecked(on);
    QPointer<QCheckBox> g(c);
    on_relabel(c, [g, key] {
        if (g) g->setText(tq(key));
    });
    return c;
}

QPushButton* SettingsContext::button(const char* key, QWidget* parent, int width_chars) {
    auto* b = new QPushButton(tq(key), parent ? parent : content);
    // Qt makes push buttons in a dialog auto-default, and Enter in an entry would then click one
    // of them.
    b->setAutoDefault(false);
    if (width_chars) b->setMinimumWidth(char_width(width_chars));
    QPointer<QPushButton> g(b);
    on_relabel(b, [g, key] {
        if (g) g->setText(tq(key));
    });
    return b;
}

// The returned layout has no parent yet: the caller must add it to a layout of the dialog. The
// buttons themselves belong to the dialog, which is also the context of both connections, so the
// actions cannot run after it is gone.
QHBoxLayout* SettingsContext::details_buttons(QDialog* dialog, std::function<void()> save_action,
                                              std::function<void()> cancel_action) {
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    buttons->addStretch(1);
    QPushButton* save = button("settings.details.apply", dialog, 10);
    save->setObjectName(QStringLiteral("details_save"));
    QPushButton* cancel = button("settings.details.close", dialog, 10);
    cancel->setObjectName(QStringLiteral("details_cancel"));
    set_button_colour_role(cancel, "secondary");
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    QObject::connect(save, &QPushButton::clicked, dialog, [save_action] { run_guarded(save_action); });
    QObject::connect(cancel, &QPushButton::clicked, dialog, [cancel_action] { run_guarded(cancel_action); });
    return buttons;
}

// The colour for light themes is stored in the ludraGrey property. switch_theme_everywhere() works
// from that property, so a label coloured by a plain style sheet would not be recoloured there.
void SettingsContext::grey(QLabel* l, const char* light) {
    if (!l) return;
    // A light grey vanishes on the dark themes: they use their own muted colour.
    l->setProperty("ludraGrey", QString::fromLatin1(light));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(secondary_text_colour(light)));
}

void SettingsContext::heading(const char* key, int top, int bottom, int point_delta) {
    QLabel* l = label(key, content, true, point_delta);
    add_row(l, top, bottom);
}

void SettingsContext::add_separator() {
    auto* line = new QFrame(content);
    line->setObjectName(QStringLiteral("settings_rule"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: #dddddd;"));
    add_row(line, 8, 12);
}

namespace {
QWidget* padded(QWidget* parent, QWidget* inner, int top, int bottom) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, top, 0, bottom);
    v->setSpacing(0);
    // Adding the widget to the layout makes the box its parent, so deleting the box removes the
    // whole cell.
    v->addWidget(inner);
    return box;
}
}  // namespace

void SettingsContext::add_row(QWidget* w, int top, int bottom) {
    grid->addWidget(padded(content, w, top, bottom), row++, 0, 1, 2);
}

// Both cells use the same row number, so the counter moves on only after the second one is placed.
// A null right widget leaves column 1 empty.
void SettingsContext::add_row(QWidget* left, QWidget* right, int top, int bottom) {
    grid->addWidget(padded(content, left, top, bottom), row, 0);
    if (right) grid->addWidget(padded(content, right, top, bottom), row, 1, Qt::AlignLeft | Qt::AlignTop);
    ++row;
}

// --- the small warning window ----------------------------------------------------------------

namespace {

// A notice that goes away by itself: the OK button closes it, and so does the switch to another
// window.
class SmallWarning : public QDialog {
public:
    SmallWarning(QWidget* parent, const char* text_key, const char* name) : QDialog(parent), name_(name) {
        setObjectName(QString::fromLatin1(name));
        setAttribute(Qt::WA_DeleteOnClose, true);
        prepare_dialog_window(this, {tq("app.name"), false, {}});
        set_window_topmost(this, true);
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(20, 20, 20, 20);
        auto* text = new QLabel(tq(text_key), this);
        text->setObjectName(QStringLiteral("warning_text"));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        text->setMaximumWidth(360);
        v->addWidget(text);
        auto* ok = new QPushButton(tq("common.ok"), this);
        ok->setObjectName(QStringLiteral("ok_button"));
        ok->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 10);
        v->addWidget(ok, 0, Qt::AlignCenter);
        QObject::connect(ok, &QPushButton::clicked, this, &QDialog::close);
        fix_foregrounds_best_effort(this);
    }

protected:
    void changeEvent(QEvent* e) override {
        QDialog::changeEvent(e);
        if (e->type() != QEvent::ActivationChange) return;
        // Losing activation counts only after the window was active once; otherwise an activation
        // change during showing could close it before anyone has read it.
        if (isActiveWindow()) was_active_ = true;
        else if (was_active_) close();
    }
    void closeEvent(QCloseEvent* e) override {
        // The button and the loss of activation both end in close(), so the geometry is stored
        // here for either.
        store_window_geometry(this, name_);
        QDialog::closeEvent(e);
    }

private:
    std::string name_;
    bool was_active_ = false;
};

// Holds one slot per geometry name. The QPointer turns null when its window is deleted on close,
// which frees the slot for the next warning of that name.
std::map<std::string, QPointer<QDialog>>& open_warnings() {
    static std::map<std::string, QPointer<QDialog>> m;
    return m;
}

}  // namespace

void show_small_warning(QWidget* parent, const char* text_key, const char* geometry_name) {
    try {
        auto& slot = open_warnings()[geometry_name];
        // A repeated request while the warning is up is dropped, so the same text does not pile
        // up.
        if (slot && slot->isVisible()) return;
        auto* w = new SmallWarning(parent, text_key, geometry_name);
        slot = w;
        // Lays out the wrapped text now, because sizeHint() is read before the window is first
        // shown.
        w->layout()->activate();
        apply_floor_geometry(w, geometry_name, 420, 160);
        // Comes after the stored geometry is applied, so the content decides the final size. An
        // invalid hint of -1 x -1 becomes 1 x 1.
        w->setFixedSize(w->sizeHint().expandedTo(QSize(1, 1)));
        w->show();
        finish_dialog_show(w);
    } catch (...) {
        log_swallowed_exception("Settings warning could not be shown", {{"name", geometry_name}});
    }
}

// --- sub-dialogs ------------------------------------------------------------------------------

SettingsSubDialog::SettingsSubDialog(SettingsContext& ctx, const char* object_name, const char* title_key,
                                     const char* geometry_name)
    : QDialog(ctx.root), ctx_(ctx), title_key_(title_key), geometry_name_(geometry_name) {
    setObjectName(QString::fromLatin1(object_name));
    // Qt deletes the dialog once a close is accepted, so whoever keeps a pointer to it needs a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose, true);
    setModal(false);
    prepare_dialog_window(this, {tq(title_key), false, geometry_name});
    // Lets the owner of the context apply this dialog's edits without closing it. The callback
    // holds a plain pointer to the dialog, so it may be called only while the entry's window is
    // still set.
    ctx.add_child_dialog(this, [this] { return apply_changes(); });
    QPointer<QDialog> g(this);
    ctx.on_relabel(this, [g, title_key] {
        if (!g) return;
        g->setWindowTitle(tq(title_key));
        apply_one_shot_titlebar(g);
    });
}

// Clears the entry, so that nobody calls the stored apply callback on a destroyed dialog. The
// context must outlive its sub-dialogs, because its list is walked here.
SettingsSubDialog::~SettingsSubDialog() {
    for (auto& c : ctx_.child_dialogs)
        if (c.window == this) c.window = nullptr;
}

void SettingsSubDialog::show_in_front() {
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    fix_foregrounds_best_effort(this);
    show();
    finish_dialog_show(this);
}

void SettingsSubDialog::save_and_close() {
    if (closing_) return;
    // When the changes cannot be applied, the dialog stays open with its input, and closing_ stays
    // false so that another attempt is possible.
    if (!apply_changes()) return;
    // Set before close(), because closeEvent() would otherwise start its question about unsaved
    // changes.
    closing_ = true;
    store_window_geometry(this, geometry_name_);
    hide();
    close();
}

void SettingsSubDialog::cancel_and_close() {
    if (closing_) return;
    closing_ = true;
    store_window_geometry(this, geometry_name_);
    // Runs on this path only, after closing_ already blocks a second entry and before the dialog
    // is hidden.
    on_cancel();
    hide();
    close();
}

// Only a dialog already on its save or cancel path is passed to the base class. A close from
// elsewhere is held back: without changes it turns into a cancel, otherwise the user is asked. Yes
// saves, No discards, and another answer leaves the dialog open, as does a Yes whose changes
// cannot be applied.
void SettingsSubDialog::closeEvent(QCloseEvent* event) {
    if (closing_) {
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    if (!changed()) {
        cancel_and_close();
        return;
    }
    switch (settings_prompt(this, PromptKind::YesNoCancel, t(title_key_), t("settings.close.confirm.message"))) {
        case PromptAnswer::Yes: save_and_close(); break;
        case PromptAnswer::No: cancel_and_close(); break;
        default: break;
    }
}

// Escape arrives as reject(); sending it through close() brings up the same question as the title
// bar's button.
void SettingsSubDialog::reject() { close(); }

void switch_theme_everywhere(SettingsContext& ctx, const std::string& theme) {
    try {
        apply_theme_to_all_windows_best_effort(ctx.root, theme);
        // This call also prunes the context's list, so the label search below covers the visible
        // sub-dialogs.
        for (auto& c : ctx.open_child_dialogs()) {
            if (!c.window) continue;
            apply_palette_best_effort(c.window, theme);
            apply_titlebar_theme_best_effort(c.window, theme);
            fix_foregrounds_best_effort(c.window, theme);
        }
        // Grey texts follow the theme's muted colour on dark themes.
        const ThemePalette& p = theme_palette(theme);
        // The search goes through all descendants, so a sub-dialog parented to the root is found
        // here and again below. Styling its labels twice gives the same result.
        QList<QLabel*> labels = ctx.root->findChildren<QLabel*>();
        for (auto& c : ctx.child_dialogs)
            if (c.window) labels += c.window->findChildren<QLabel*>();
        for (QLabel* l : labels) {
            QVariant light = l->property("ludraGrey");
            if (!light.isValid()) continue;
            // Labels marked with ludraDarkForeground take the full text colour on dark themes. An
            // unset property reads as false, so the others take the muted one.
            const char* dark = l->property("ludraDarkForeground").toBool() ? p.foreground : p.muted;
            l->setStyleSheet(QStringLiteral("color: %1;").arg(p.dark ? QString::fromLatin1(dark) : light.toString()));
        }
        // Comes last, so listeners hear of the theme after the windows wear it. An exception from
        // the listener is logged like one from the steps above, and the windows keep their new
        // look.
        if (ctx.model.config().on_theme_changed) ctx.model.config().on_theme_changed(theme);
    } catch (...) {
        log_swallowed_exception("Settings window could not switch the theme", {{"theme", theme}});
    }
}

}  // namespace ludra
