// SPDX-License-Identifier: MIT
#include "core/ui_helpers/theme.hpp"

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace ludra {
namespace {

// Colours dialog windows from a named theme, using a palette for plain widgets and style sheets
// for buttons and entries. Applying a palette records the theme name on the window, and later
// corrections read it back when no theme is given. Link labels and title bars get event filters
// that are replaced, not stacked, on each new application. The correction step can be repeated,
// which is how widgets added later get their colours. A hook carries a theme switch to the open
// windows on the GUI thread.
constexpr const char* kThemeProperty = "ludraTheme";
// The same name is spelled out in the selector for secondary buttons in dialog_style_sheet; the
// two must change together.
constexpr const char* kRoleProperty = "ludraRole";
// The filters carry these object names so that a later run can find and remove the one installed
// before.
constexpr const char* kHoverFilterName = "ludra_link_hover";
constexpr const char* kTitlebarFilterName = "ludra_titlebar";

QColor colour(const char* hex) { return QColor(QString::fromLatin1(hex)); }

QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// Linear per channel: `t` 0 gives `a`, 1 gives `b`. Black mixed with white at 0.05 has 0.05 in
// each channel. `t` must stay within 0 to 1, or the channels may leave the range fromRgbF accepts.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
                            a.blueF() * (1 - t) + b.blueF() * t);
}

// Relative luminance: each channel is made linear before weighting, and the weights add up to 1,
// so black gives 0 and white 1. Middle grey #808080 gives about 0.22, not 0.5.
double luminance_of(const QColor& c) {
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
}

// The lighter colour is put on top, so the order of the arguments does not matter. The result runs
// from 1 for equal colours to 1.05 / 0.05 = 21 for black and white.
double contrast_of(const QColor& a, const QColor& b) {
    const double x = luminance_of(a), y = luminance_of(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

constexpr double kReadable = 4.5;  // every text of the dialogs, buttons included

// Button text: white on the theme's colours where white reads at all (3:1,
// the mid-tone blues and oranges of the dark themes), else the dark text.
QColor button_text_colour(const QColor& background) {
    // White passes up to a background luminance of 0.30, as 1.05 / 0.35 = 3. Between 3 and 4.5 the
    // choice relies on readable_under, which then deepens the background.
    if (contrast_of(QColor(Qt::white), background) >= 3.0) return QColor(Qt::white);
    return colour(contrasting_foreground(background.name().toStdString()).c_str());
}

// `background` moved away from `text` (darker under white text, lighter
// under dark text) until the text reads at kReadable.
QColor readable_under(QColor background, const QColor& text) {
    // The text stays fixed and its own luminance decides the direction, so each step widens the
    // contrast.
    const bool light_text = luminance_of(text) > 0.5;
    // A background that already reads is returned unchanged. Under white text the loop ends once
    // the luminance is at or below about 0.18 (1.05 / 4.5 - 0.05). Each step towards black keeps
    // 95 % of a channel, so even the full 40 steps leave about 13 %; the cap guarantees an end.
    for (int step = 0; step < 40 && contrast_of(text, background) < kReadable; ++step)
        background = mix(background, light_text ? QColor(Qt::black) : QColor(Qt::white), 0.05);
    return background;
}

void ensure_fusion_style() {
    static bool done = false;
    // The flag is set only once an application exists, so an early call does not use up the one
    // attempt.
    if (done || !QApplication::instance()) return;
    done = true;
    // Fusion draws every control from the palette, so the themes look the same
    // on every desktop.
    if (QApplication::style() && QApplication::style()->objectName().compare("fusion", Qt::CaseInsensitive) == 0)
        return;
    // create returns null for a style it cannot build, and the current style then stays.
    // QApplication takes ownership of the new one.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
}

// Both callers share this flag: after a first failure of either kind, later ones stay silent,
// whatever their theme.
void log_theme_failure_once(const char* what, std::string_view theme) {
    static std::once_flag once;
    std::call_once(once, [&] { log_warning(what, {{"theme", std::string(theme)}}); });
}

QString button_rules(const QString& selector, const char* bg_hex, const ThemePalette& p) {
    // The theme's colour, deepened where its text would not read at 4.5:1
    // (white on cyborg's blue is 3.0:1, on superhero's orange 3.4:1); the
    // hover and pressed shades keep the text readable too.
    const QColor text = button_text_colour(colour(bg_hex));
    // The text colour was chosen from the theme's own colour before this deepening, and the same
    // one serves the hover and pressed shades, so it does not flip while the pointer moves over
    // the button.
    const QColor bg = readable_under(colour(bg_hex), text);
    const QColor page = colour(p.background);
    // Dark themes brighten under the pointer and light themes darken. readable_under pulls a shade
    // back when brightening costs too much contrast.
    const QColor hover = readable_under(p.dark ? bg.lighter(118) : bg.darker(115), text);
    const QColor pressed = readable_under(p.dark ? bg.lighter(135) : bg.darker(130), text);
    // Disabled buttons fade into the page instead: the background goes 55 % of the way and the
    // text 45 %, without a contrast check.
    const QColor disabled_bg = mix(bg, page, 0.55);
    const QColor disabled_fg = mix(text, page, 0.45);
    const QColor focus = p.dark ? QColor(Qt::white) : colour(p.info);
    // The order of the rules matters, since a later one wins over an equally specific earlier one:
    // pressed beats hover while the pointer is on the button, and the focus border shows over
    // both. The plain state already has a 1px border in its own colour, so focus recolours it
    // without shifting the layout.
    return QStringLiteral(
               "%1 { background-color: %2; color: %3; border: 1px solid %2; border-radius: 4px;"
               " padding: 4px 14px; min-height: 1.35em; }\n"
               "%1:hover { background-color: %4; border-color: %4; }\n"
               "%1:pressed { background-color: %5; border-color: %5; }\n"
               "%1:focus { border: 1px solid %8; }\n"
               "%1:disabled { background-color: %6; border-color: %6; color: %7; }\n")
        .arg(selector, hex(bg), hex(text), hex(hover), hex(pressed), hex(disabled_bg), hex(disabled_fg), hex(focus));
}

// Recolours one link label as the pointer enters and leaves. The label owns the filter, which only
// observes events and never consumes them.
class LinkHoverFilter : public QObject {
public:
    LinkHoverFilter(QLabel* label, QColor normal, QColor hover)
        : QObject(label), label_(label), normal_(normal), hover_(hover) {
        setObjectName(kHoverFilterName);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_) {
            if (event->type() == QEvent::Enter) set(hover_);
            else if (event->type() == QEvent::Leave) set(normal_);
        }
        return false;
    }
    void set(const QColor& c) {
        if (!label_) return;
        // Starts from the label's present palette, so its other colours survive.
        QPalette pal = label_->palette();
        pal.setColor(QPalette::WindowText, c);
        pal.setColor(QPalette::Disabled, QPalette::WindowText, c);
        label_->setPalette(pal);
    }

private:
    QPointer<QLabel> label_;
    QColor normal_, hover_;
};

// Sets the title bar again on each show of the window. The theme name is a fixed copy, so a theme
// change means installing a new filter.
class TitlebarFilter : public QObject {
public:
    TitlebarFilter(QWidget* window, std::string theme) : QObject(window), theme_(std::move(theme)) {
        setObjectName(kTitlebarFilterName);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) apply_frame(static_cast<QWidget*>(watched));
        return false;
    }
    void apply_frame(QWidget* w) const {
        try {
            // Only real windows on X11 are handled; on other Qt platforms this does nothing.
            if (!w || !w->isWindow() || QGuiApplication::platformName() != QLatin1String("xcb")) return;
            const bool dark = is_dark_theme(theme_);
            if (env_truthy("LUDRA_DEBUG_TITLEBAR"))
                log_info("titlebar theme", {{"theme", theme_}, {"dark", dark ? "1" : "0"}});
            platform::set_window_dark_title_bar(static_cast<std::uint64_t>(w->winId()), dark);
        } catch (...) {
            log_swallowed_exception("Ignored failure in button_rules");
        }
    }

private:
    std::string theme_;
};

// The theme as a palette: the window's plain widgets, entries and lists.
QPalette theme_qpalette(const ThemePalette& p, const std::string& name, QPalette pal) {
    // `pal` comes in as the existing palette, so roles not set below keep their colours.
    const QColor bg = colour(p.background), fg = colour(p.foreground), muted = colour(p.muted);
    // Both groups get the same colours, so a window does not change its look when it loses the
    // focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Window, bg);
        pal.setColor(group, QPalette::WindowText, fg);
        pal.setColor(group, QPalette::Base, colour(p.input_background));
        pal.setColor(group, QPalette::AlternateBase, colour(p.surface));
        pal.setColor(group, QPalette::Text, colour(p.input_foreground));
        pal.setColor(group, QPalette::Button, colour(p.surface));
        pal.setColor(group, QPalette::ButtonText, fg);
        pal.setColor(group, QPalette::Highlight, colour(p.selection_background));
        pal.setColor(group, QPalette::HighlightedText, colour(p.selection_foreground));
        pal.setColor(group, QPalette::ToolTipBase, colour(p.surface));
        pal.setColor(group, QPalette::ToolTipText, fg);
        pal.setColor(group, QPalette::PlaceholderText, colour(p.placeholder));
        pal.setColor(group, QPalette::Link, colour(link_colours(name).normal));
        pal.setColor(group, QPalette::LinkVisited, colour(link_colours(name).normal));
        pal.setColor(group, QPalette::BrightText, colour(p.danger));
    }
    pal.setColor(QPalette::Disabled, QPalette::Window, bg);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    pal.setColor(QPalette::Disabled, QPalette::Text, muted);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    // Halfway between the entry and the page, so a disabled field recedes but can still be told
    // apart.
    pal.setColor(QPalette::Disabled, QPalette::Base, mix(colour(p.input_background), bg, 0.5));
    pal.setColor(QPalette::Disabled, QPalette::Button, colour(p.surface));
    pal.setColor(QPalette::Disabled, QPalette::Highlight, mix(colour(p.selection_background), bg, 0.5));
    pal.setColor(QPalette::Disabled, QPalette::PlaceholderText, muted);
    return pal;
}

// The drop-down list of a combo box: the page's colours, not the entries'
// white. (Lists of plain combo boxes take the application's menu colours,
// which apply_palette_best_effort sets too.)
QPalette list_palette(const ThemePalette& p, QPalette pal) {
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        for (auto role : {QPalette::Base, QPalette::Window, QPalette::Button}) pal.setColor(group, role, colour(p.background));
        for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) pal.setColor(group, role, colour(p.foreground));
        pal.setColor(group, QPalette::Highlight, colour(p.selection_background));
        pal.setColor(group, QPalette::HighlightedText, colour(p.selection_foreground));
    }
    return pal;
}

// Coloured buttons and entries of the window's tree, and the lists of its
// combo boxes. A widget with a sheet of its own no longer inherits the
// window's palette, so only these get one; entries then take the window's
// palette by hand, which holds their text and placeholder colours.
void style_controls(QWidget* window, const ThemePalette& p) {
    const QString sheet = dialog_style_sheet(p);
    const QPalette window_palette = window->palette();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (qobject_cast<QPushButton*>(w)) {
            // Setting a sheet makes Qt style the widget again, and this function runs several
            // times per dialog, so an unchanged sheet is skipped.
            if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
        } else if (qobject_cast<QLineEdit*>(w)) {
            if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
            if (w->palette() != window_palette) w->setPalette(window_palette);
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            const QPalette list = list_palette(p, combo->view()->palette());
            if (combo->view()->palette() != list) combo->view()->setPalette(list);
        }
    }
}

// The cursor must be set on the widget itself, since cursor() would also report one inherited from
// a parent. This test is what marks a label as a link.
bool has_hand_cursor(const QWidget* w) {
    return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor;
}

}  // namespace

QString dialog_style_sheet(const ThemePalette& p) {
    const QColor page = colour(p.background);
    const QColor focus = colour(p.primary);
    QString sheet;
    sheet += button_rules(QStringLiteral("QPushButton"), p.primary, p);
    // The attribute makes this selector more specific than the plain one, so it wins for buttons
    // whose role property is "secondary".
    sheet += button_rules(QStringLiteral("QPushButton[ludraRole=\"secondary\"]"), p.secondary, p);
    // No text colour for entries: a sheet's text colour is also the one of
    // the placeholder, which must stay apart. Entries take both from their
    // palette (style_controls).
    sheet += QStringLiteral(
                 "QLineEdit { background-color: %1; border: 1px solid %2; border-radius: 4px;"
                 " padding: 4px 6px; selection-background-color: %3; selection-color: %4; }\n"
                 "QLineEdit:focus { border: 1px solid %5; }\n"
                 "QLineEdit:disabled { background-color: %6; color: %7; }\n")
                 .arg(QString::fromLatin1(p.input_background), QString::fromLatin1(p.input_border),
                      QString::fromLatin1(p.selection_background), QString::fromLatin1(p.selection_foreground),
                      hex(focus), hex(mix(colour(p.input_background), page, 0.5)), QString::fromLatin1(p.muted));
    return sheet;
}

void apply_palette_best_effort(QWidget* window, std::string_view theme) {
    try {
        if (!window) return;
        ensure_fusion_style();
        const std::string name = effective_theme_name(theme);
        const ThemePalette& p = theme_palette(name);
        const QPalette pal = theme_qpalette(p, name, window->palette());
        // Windows of their own that follow no dialog (the lists of combo
        // boxes, menus, tool tips, message boxes) take the application's
        // colours: the theme's too.
        const QPalette app_palette = theme_qpalette(p, name, QApplication::palette());
        // A changed application palette is announced to widgets throughout the program, so an
        // equal one is not set again.
        if (QApplication::palette() != app_palette) QApplication::setPalette(app_palette);
        // No style sheet on the window itself: it would stop the palette from
        // reaching the plain widgets inside. Buttons and entries get theirs
        // one by one (style_controls).
        window->setPalette(pal);
        window->setAutoFillBackground(true);
        // Stores the resolved name, not the argument. applied_theme reads it, and a theme switch
        // uses its presence to find hidden windows that were themed before.
        window->setProperty(kThemeProperty, QString::fromStdString(name));
        // Must come after setPalette, because the entries are given a copy of the window's
        // palette.
        style_controls(window, p);
    } catch (...) {
        log_theme_failure_once("Dialog theme could not be applied", theme);
    }
}

void fix_foregrounds_best_effort(QWidget* window, std::string_view theme) {
    try {
        if (!window) return;
        std::string name = trim(theme);
        // An empty theme falls back to the one recorded on the window, then to the current one.
        if (name.empty()) name = applied_theme(window);
        if (name.empty()) name = current_theme_name();
        const LinkColours links = link_colours(name);
        const QColor normal = colour(links.normal), hover = colour(links.hover);
        QList<QLabel*> labels = window->findChildren<QLabel*>();
        // findChildren does not return the window itself, which may be a link label too.
        if (auto* self = qobject_cast<QLabel*>(window)) labels.prepend(self);
        for (QLabel* label : labels) {
            if (!has_hand_cursor(label)) continue;
            // Without this removal a repeated run would leave the old filter active, still setting
            // the old theme's colours.
            if (auto* old = label->findChild<QObject*>(kHoverFilterName, Qt::FindDirectChildrenOnly)) {
                label->removeEventFilter(old);
                delete old;
            }
            auto* filter = new LinkHoverFilter(label, normal, hover);
            label->installEventFilter(filter);
            // A pointer already resting on the label sends no new Enter event, so the right colour
            // is set at once.
            filter->set(label->underMouse() ? hover : normal);
        }
        // Buttons and entries added since the palette was applied.
        style_controls(window, theme_palette(name));
    } catch (...) {
        log_theme_failure_once("Dialog colours could not be corrected", theme);
    }
}

void apply_titlebar_theme_best_effort(QWidget* window, std::string_view theme) {
    try {
        if (!window) return;
        QWidget* top = window->window();
        const std::string name = effective_theme_name(theme);
        // A filter left from an earlier call would bring back its old theme on the next show.
        if (auto* old = top->findChild<QObject*>(kTitlebarFilterName, Qt::FindDirectChildrenOnly)) {
            top->removeEventFilter(old);
            delete old;
        }
        auto* filter = new TitlebarFilter(top, name);
        top->installEventFilter(filter);
        // A window already on screen has had its show event, so the new filter would otherwise
        // wait for the next one.
        if (top->isVisible()) filter->apply_frame(top);
        QPointer<QWidget> guard(top);
        // Applied once more when the event loop runs. The filter is looked up then and not
        // captured, because another call may have replaced it meanwhile.
        QTimer::singleShot(0, top, [guard, name] {
            if (!guard) return;
            // TitlebarFilter declares no meta-object of its own, so the object name alone
            // identifies it; no other direct child of a window may use that name.
            if (auto* f = guard->findChild<TitlebarFilter*>(kTitlebarFilterName, Qt::FindDirectChildrenOnly))
                if (guard->isVisible()) f->apply_frame(guard);
        });
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_titlebar_theme_best_effort");
    }
}

void apply_one_shot_titlebar(QWidget* window, std::string_view theme) {
    try {
        if (!window) return;
        QWidget* top = window->window();
        // The check for the prefix keeps repeated calls from adding it twice.
        if (is_test_mode() && !top->windowTitle().startsWith(QStringLiteral("[TEST] ")))
            top->setWindowTitle(QStringLiteral("[TEST] ") + top->windowTitle());
        // No filter is installed here: a hidden window is skipped, and a later show does not make
        // up for it.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && top->isVisible())
            platform::set_window_dark_title_bar(static_cast<std::uint64_t>(top->winId()),
                                                is_dark_theme(effective_theme_name(theme)));
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_one_shot_titlebar");
    }
}

void apply_dialog_theme(QWidget* window, std::string_view theme) {
    if (!window) return;
    const std::string name = effective_theme_name(theme);
    // The palette goes first, because the correction step copies the window's palette to its
    // entries.
    apply_palette_best_effort(window, name);
    fix_foregrounds_best_effort(window, name);
    QPointer<QWidget> guard(window);
    // Widgets added while the dialog is built get their link colours here.
    for (int ms : {0, 250, 1000}) {
        // The runs at 0, 250 and 1000 ms replace the hover filters, so they do not pile up. A
        // window destroyed earlier takes its timers with it.
        QTimer::singleShot(ms, window, [guard] {
            if (guard) fix_foregrounds_best_effort(guard);
        });
    }
    apply_titlebar_theme_best_effort(window, name);
}

void apply_theme_to_all_windows_best_effort(QWidget* any_window, std::string_view theme) {
    try {
        // The window of `any_window` usually turns up again among the top-level widgets; this list
        // keeps it from being handled twice.
        std::vector<QWidget*> done;
        auto handle = [&](QWidget* w) {
            if (!w || std::find(done.begin(), done.end(), w) != done.end()) return;
            done.push_back(w);
            apply_palette_best_effort(w, theme);
            apply_titlebar_theme_best_effort(w, theme);
            fix_foregrounds_best_effort(w, theme);
        };
        if (any_window) handle(any_window->window());
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Tool tips and menus follow the palette of the window that opens them.
            if (w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup) continue;
            // Themed windows are included even while hidden, so they show the new colours when
            // they open again. A hidden window that was never themed is left alone.
            if (w->property(kThemeProperty).isValid() || w->isVisible()) handle(w);
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_theme_to_all_windows_best_effort");
    }
}

// `light` is used on light themes only; a dark theme supplies its own muted colour instead.
QString secondary_text_colour(const char* light) {
    const ThemePalette& p = theme_palette(current_theme_name());
    return QString::fromLatin1(p.dark ? p.muted : light);
}

void set_button_colour_role(QPushButton* button, const char* role) {
    if (!button) return;
    button->setProperty(kRoleProperty, QString::fromLatin1(role));
    // Qt does not re-evaluate property selectors when a dynamic property changes; unpolishing and
    // polishing makes the sheet match the new role.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

// Empty for a null window and for one that was never themed.
std::string applied_theme(const QWidget* window) {
    if (!window) return {};
    QVariant v = window->property(kThemeProperty);
    return v.isValid() ? v.toString().toStdString() : std::string();
}

void install_theme_switch_hook() {
    static std::once_flag once;
    // Further calls do not register the hook again.
    std::call_once(once, [] {
        set_theme_switch_hook([](const std::string& theme) {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            // Takes a copy of the name, because a queued run happens after the hook has returned.
            auto run = [theme] { apply_theme_to_all_windows_best_effort(nullptr, theme); };
            // Widgets may only be touched on the GUI thread. A switch made on another thread is
            // queued there, so it returns before the windows have changed.
            if (QThread::currentThread() == app->thread()) run();
            else QMetaObject::invokeMethod(app, run, Qt::QueuedConnection);
        });
    });
}

}  // namespace ludra
