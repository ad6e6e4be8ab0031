// SPDX-License-Identifier: MIT
// Dialog themes: the four palettes, link colours under the pointer, coloured
// buttons, re-theming open windows, and the test marker in titles.
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/link_label.hpp"
#include "core/ui_helpers/theme.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <memory>

namespace ludra {
namespace {

// Checks dialog themes by what the widgets hold and by what they draw. Each ThemeCase carries the
// colours expected for one theme, and the parameterised tests build a small dialog, apply that
// theme and compare palettes or grabbed pictures with it. For pictures, drawn_colours picks out
// background and text colour, and near or contrast_ratio judges them. Further tests cover the
// palette rules without windows, and several dialogs open side by side, including a theme change
// through the settings store.
struct ThemeCase {
    const char* name;
    bool dark;
    const char* background;
    const char* link;
    const char* hover;
};

class ThemeTest : public ::testing::TestWithParam<ThemeCase> {
protected:
    test::TempAppEnv env;
};

// Every widget has the dialog as its Qt parent, so the dialog frees them and link_out is valid
// only as long as the dialog lives. The dialog holds exactly one push button, which tests rely on
// when they look it up by type.
std::unique_ptr<QDialog> make_dialog(LinkLabel** link_out = nullptr) {
    auto d = std::make_unique<QDialog>();
    auto* layout = new QVBoxLayout(d.get());
    auto* link = new LinkLabel(QStringLiteral("Select All"), [] {}, d.get());
    link->setObjectName(QStringLiteral("link"));
    layout->addWidget(link);
    layout->addWidget(new QLineEdit(d.get()));
    layout->addWidget(new QPushButton(QStringLiteral("OK"), d.get()));
    if (link_out) *link_out = link;
    return d;
}

// QColor::name() writes lower-case #rrggbb, so the expected colours must be written that way too.
QString text_colour(const QLabel* l) { return l->palette().color(QPalette::WindowText).name(); }

TEST_P(ThemeTest, WindowTakesThePaletteAndLinksTheirColours) {
    const auto& c = GetParam();
    // The theme comes from the environment here because apply_dialog_theme is called without a
    // name. Tests that pass a name do not need this.
    test::ScopedEnv theme("LUDRA_TTK_THEME", std::string(c.name));
    EXPECT_EQ(is_dark_theme(c.name), c.dark);
    LinkLabel* link = nullptr;
    auto d = make_dialog(&link);
    apply_dialog_theme(d.get());
    EXPECT_EQ(applied_theme(d.get()), c.name);
    EXPECT_EQ(d->palette().color(QPalette::Window).name(), c.background);
    EXPECT_EQ(text_colour(link), c.link);
    // Enter and leave are sent by hand, so the test does not depend on where the real pointer is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(link, &enter);
    EXPECT_EQ(text_colour(link), c.hover);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(link, &leave);
    EXPECT_EQ(text_colour(link), c.link);

    // The colour really reaches the pixels: the link's text is drawn in it.
    d->resize(300, 120);
    d->show();
    test::pump_events(30);
    QImage img = link->grab().toImage();
    // One exact match is enough: smoothed glyph edges blend with the background, and only the
    // solid parts of a letter carry the pure colour.
    bool found = false;
    for (int y = 0; y < img.height() && !found; ++y)
        for (int x = 0; x < img.width() && !found; ++x)
            found = QColor(img.pixel(x, y)).name() == QString::fromLatin1(c.link);
    EXPECT_TRUE(found) << "no pixel of " << c.link;
}

TEST_P(ThemeTest, PlainWidgetsBuiltAfterTheThemeReadInItsTextColour) {
    const auto& c = GetParam();
    auto d = make_dialog();
    apply_dialog_theme(d.get(), c.name);
    // Content is built after the theme is applied (the dialog recipe's order).
    auto* box = new QCheckBox(QStringLiteral("tag"), d.get());
    auto* label = new QLabel(QStringLiteral("caption"), d.get());
    d->layout()->addWidget(box);
    d->layout()->addWidget(label);
    // The check box and caption did not exist when the theme was applied, so this call comes after
    // they are added.
    fix_foregrounds_best_effort(d.get());
    d->show();
    test::pump_events(20);
    const QString fg = QString::fromLatin1(theme_palette(c.name).foreground);
    // The check box is asked for its own foreground role, since it need not draw its text with
    // WindowText as a label does.
    EXPECT_EQ(box->palette().color(box->foregroundRole()).name(), fg);
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), fg);
    EXPECT_FALSE(d->findChild<QPushButton*>()->styleSheet().isEmpty()) << "buttons are coloured one by one";
}

// WCAG contrast of two colours.
double contrast_ratio(const QColor& a, const QColor& b) {
    // Relative luminance: each channel from 0 to 1 is made linear and then weighted. The weights
    // add up to 1, so black gives 0 and white gives 1.
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double x = lum(a), y = lum(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, and black with white gives 1.05 / 0.05 = 21.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The most frequent colour of a picture (its background) and the colour
// farthest from it (the ink of its text), inside a margin that skips frames.
struct Drawn {
    QColor background, ink;
};
Drawn drawn_colours(const QImage& img, int margin) {
    std::map<QRgb, int> count;
    // Forcing the alpha bits to full makes pixels that differ only in alpha count as one colour.
    // An image smaller than twice the margin leaves the map empty, and both results are then
    // black.
    for (int y = margin; y < img.height() - margin; ++y)
        for (int x = margin; x < img.width() - margin; ++x) ++count[img.pixel(x, y) | 0xff000000u];
    QRgb bg = 0;
    // Starts below any real count so that the first colour is taken. The comparison is strict, so
    // on a tie the lower colour value stays.
    int most = -1;
    for (const auto& [c, n] : count)
        if (n > most) most = n, bg = c;
    QRgb ink = bg;
    // The strongest contrast is sought rather than the second most frequent colour, because
    // smoothed text has many blended pixels. On a picture of one colour the ink equals the
    // background with a ratio of 1, so a check for 4.5 fails when no text was drawn.
    double far = 0;
    for (const auto& [c, n] : count)
        if (double d = contrast_ratio(QColor(c), QColor(bg)); d > far) far = d, ink = c;
    return {QColor(bg), QColor(ink)};
}

bool near(const QColor& a, const QColor& b) {
    // Each channel may differ by up to 6, which leaves room for blending in thin strokes. For
    // example #222222 is near #282828 (34 and 40) but not #292929 (41).
    return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
}

// Placeholders ("none", "Font name") read as hints, not as typed values: the
// drawn hint has the theme's placeholder colour, readable on the entry yet
// far weaker than typed text, in a plain entry and in an editable combo box.
TEST_P(ThemeTest, PlaceholdersAreDrawnInThePlaceholderColour) {
    const auto& c = GetParam();
    const ThemePalette& p = theme_palette(c.name);
    auto d = make_dialog();
    // This field and the typed one show the same words, so their pictures differ by colour and not
    // by letter shapes.
    auto* hint = new QLineEdit(d.get());
    hint->setPlaceholderText(QStringLiteral("none none"));
    auto* typed = new QLineEdit(QStringLiteral("none none"), d.get());
    auto* font = new QComboBox(d.get());
    font->setEditable(true);
    // An editable combo box shows its text in an inner line edit, so the hint is set there. The
    // box has no items, so the field is empty and the hint shows.
    font->lineEdit()->setPlaceholderText(QStringLiteral("Font name"));
    for (QWidget* w : {static_cast<QWidget*>(hint), static_cast<QWidget*>(typed), static_cast<QWidget*>(font)})
        d->layout()->addWidget(w);
    apply_dialog_theme(d.get(), c.name);
    d->show();
    test::pump_events(30);
    const QColor entry_bg(QString::fromLatin1(p.input_background));
    const QColor want_hint(QString::fromLatin1(p.placeholder));
    const QColor want_text(QString::fromLatin1(p.input_foreground));
    const Drawn h = drawn_colours(hint->grab().toImage(), 3);
    const Drawn t = drawn_colours(typed->grab().toImage(), 3);
    // Only the inner line edit is grabbed, which keeps the arrow and the frame of the combo box
    // out of the count.
    const Drawn f = drawn_colours(font->lineEdit()->grab().toImage(), 2);
    EXPECT_TRUE(near(h.background, entry_bg)) << h.background.name().toStdString();
    EXPECT_TRUE(near(h.ink, want_hint)) << "hint drawn in " << h.ink.name().toStdString();
    EXPECT_TRUE(near(f.ink, want_hint)) << "font hint drawn in " << f.ink.name().toStdString();
    EXPECT_TRUE(near(t.ink, want_text)) << "typed text drawn in " << t.ink.name().toStdString();
    EXPECT_GE(contrast_ratio(want_hint, entry_bg), 4.5) << "the hint reads";
    // Compares the two ratios with each other: with the hint at 5:1 the typed text needs at least
    // 10:1.
    EXPECT_GE(contrast_ratio(want_text, entry_bg) / contrast_ratio(want_hint, entry_bg), 2.0)
        << "typed text stands well apart from the hint";
}

// The drop-down lists of combo boxes (plain and editable) in the theme's
// colours: the page's background, its text readable on it.
TEST_P(ThemeTest, ComboListsTakeTheThemeColours) {
    const auto& c = GetParam();
    const ThemePalette& p = theme_palette(c.name);
    auto d = make_dialog();
    auto* plain = new QComboBox(d.get());
    plain->addItems({QStringLiteral("flatly"), QStringLiteral("darkly"), QStringLiteral("cyborg"), QStringLiteral("superhero")});
    auto* editable = new QComboBox(d.get());
    editable->setEditable(true);
    editable->addItems({QStringLiteral("Restore default"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Serif")});
    d->layout()->addWidget(plain);
    d->layout()->addWidget(editable);
    apply_dialog_theme(d.get(), c.name);
    d->show();
    test::pump_events(30);
    for (QComboBox* combo : {plain, editable}) {
        SCOPED_TRACE(combo->isEditable() ? "editable" : "plain");
        // Fixes the highlighted row as the first one, which the crop below relies on.
        combo->setCurrentIndex(0);
        combo->showPopup();
        test::pump_events(30);
        // The view's window is the popup itself, not the dialog, so this picture holds the list
        // alone.
        QWidget* list = combo->view()->window();
        ASSERT_TRUE(list->isVisible());
        // The rows below the chosen (highlighted) first one.
        QImage img = list->grab().toImage();
        // The crop starts one row height plus 4 pixels down: with rows of 20 pixels it begins at y
        // = 24. Without it the highlight colour would mix into the count.
        const int row = combo->view()->visualRect(combo->model()->index(0, 0)).height();
        const Drawn drawn = drawn_colours(img.copy(0, row + 4, img.width(), img.height() - row - 4), 3);
        EXPECT_TRUE(near(drawn.background, QColor(QString::fromLatin1(p.background))))
            << "list drawn on " << drawn.background.name().toStdString();
        // The text is judged by contrast alone, so its exact colour may change as long as it stays
        // readable.
        EXPECT_GE(contrast_ratio(drawn.ink, drawn.background), 4.5) << "items drawn in " << drawn.ink.name().toStdString();
        // The popup is closed before the next combo box opens its own, so only one list is up at a
        // time.
        combo->hidePopup();
        test::pump_events(10);
    }
}

// The last argument names each run after its theme, so a failure reads as flatly or darkly instead
// of an index. GoogleTest allows only letters, digits and underscores there, and the names must
// differ.
INSTANTIATE_TEST_SUITE_P(Themes, ThemeTest,
                         ::testing::Values(ThemeCase{"flatly", false, "#ffffff", "#0066cc", "#1a73e8"},
                                           ThemeCase{"darkly", true, "#222222", "#ff8c00", "#ffa733"},
                                           ThemeCase{"cyborg", true, "#060606", "#ff8c00", "#ffa733"},
                                           ThemeCase{"superhero", true, "#0f2537", "#ff8c00", "#ffa733"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThemeRules, BlankOrUnknownThemeNamesFallBackToFlatly) {
    // A value of spaces only counts as no theme chosen.
    test::ScopedEnv blank("LUDRA_TTK_THEME", std::string("   "));
    EXPECT_EQ(current_theme_name(), "flatly");
    EXPECT_STREQ(theme_palette("nonsense").name, "flatly");
    // Surrounding spaces and letter case are ignored when a palette is looked up.
    EXPECT_STREQ(theme_palette(" SuperHero ").name, "superhero");
    EXPECT_STREQ(link_colours(current_theme_name()).normal, "#0066cc");
    // The dark check also takes names that are not among the four themes tested here.
    EXPECT_TRUE(is_dark_theme("my-dark-theme"));
    EXPECT_TRUE(is_dark_theme("vapor"));
    EXPECT_FALSE(is_dark_theme("flatly"));
}

TEST(ThemeRules, EveryTextColourOfThePalettesReads) {
    for (const char* name : {"flatly", "darkly", "cyborg", "superhero"}) {
        SCOPED_TRACE(name);
        const ThemePalette& p = theme_palette(name);
        // Two backgrounds are in play: page text, muted text and links are judged on the page,
        // typed text and placeholders on the entry field.
        const QColor page(QString::fromLatin1(p.background)), entry(QString::fromLatin1(p.input_background));
        EXPECT_GE(contrast_ratio(QColor(QString::fromLatin1(p.foreground)), page), 4.5) << "text";
        EXPECT_GE(contrast_ratio(QColor(QString::fromLatin1(p.muted)), page), 4.5) << "muted text";
        EXPECT_GE(contrast_ratio(QColor(QString::fromLatin1(p.input_foreground)), entry), 4.5) << "typed text";
        EXPECT_GE(contrast_ratio(QColor(QString::fromLatin1(p.placeholder)), entry), 4.5) << "placeholder";
        EXPECT_GE(contrast_ratio(QColor(QString::fromLatin1(link_colours(name).normal)), page), 4.5) << "links";
    }
}

TEST(ThemeRules, ButtonTextKeepsContrastOnEveryThemeColour) {
    // A light button gets dark text and a dark button gets white text.
    EXPECT_EQ(contrasting_foreground("#ffffff"), "#212529");
    EXPECT_EQ(contrasting_foreground("#2c3e50"), "#ffffff");
    for (const char* name : {"flatly", "darkly", "cyborg", "superhero"})
        EXPECT_TRUE(dialog_style_sheet(theme_palette(name)).contains(QStringLiteral("QPushButton:disabled"))) << name;
}

// Button texts as drawn, plain and under the pointer, read at 4.5:1 on every
// theme (white on cyborg's blue and superhero's orange did not).
TEST_P(ThemeTest, ButtonTextsReadOnTheirButtons) {
    const auto& c = GetParam();
    auto d = make_dialog();
    // Fetched before the second button is added, while the dialog's own button is the only match
    // for a lookup by type.
    auto* primary = d->findChild<QPushButton*>();
    primary->setText(QStringLiteral("Save selected"));
    auto* secondary = new QPushButton(QStringLiteral("Cancel"), d.get());
    // The role is set before the theme is applied, so the theme finds it when it colours the
    // buttons.
    set_button_colour_role(secondary, "secondary");
    d->layout()->addWidget(secondary);
    apply_dialog_theme(d.get(), c.name);
    d->show();
    test::pump_events(30);
    for (QPushButton* button : {primary, secondary}) {
        for (bool hover : {false, true}) {
            SCOPED_TRACE(button->text().toStdString() + (hover ? " (hover)" : ""));
            // Setting the attribute makes the style draw the hover look without a real pointer.
            // The loop runs with false first, so the plain look is drawn and measured before the
            // hover one.
            button->setAttribute(Qt::WA_UnderMouse, hover);
            button->update();
            test::pump_events(10);
            const Drawn drawn = drawn_colours(button->grab().toImage(), 3);
            EXPECT_GE(contrast_ratio(drawn.ink, drawn.background), 4.5)
                << drawn.ink.name().toStdString() << " on " << drawn.background.name().toStdString();
        }
    }
}

TEST(ThemeWindows, TwoDialogsKeepTheirOwnThemeWhenTheFirstCloses) {
    test::TempAppEnv env;
    auto first = make_dialog();
    auto second = make_dialog();
    apply_dialog_theme(first.get(), "darkly");
    apply_dialog_theme(second.get(), "superhero");
    // Destroying the first dialog must not take anything with it that the second still uses, so
    // the second is checked only afterwards.
    first.reset();
    test::pump_events(20);
    EXPECT_EQ(applied_theme(second.get()), "superhero");
    EXPECT_EQ(second->palette().color(QPalette::Window).name(), "#0f2537");
}

TEST(ThemeWindows, ThemeChangeRecoloursEveryOpenWindowAtOnce) {
    test::TempAppEnv env;
    // Without the hook a stored change would not reach windows that are already open.
    install_theme_switch_hook();
    LinkLabel* link_a = nullptr;
    LinkLabel* link_b = nullptr;
    auto a = make_dialog(&link_a);
    auto b = make_dialog(&link_b);
    apply_dialog_theme(a.get(), "flatly");
    apply_dialog_theme(b.get(), "flatly");
    a->show();
    b->show();
    // The settings store's change of the theme runs the hook.
    apply_setting("LUDRA_TTK_THEME", nlohmann::ordered_json("cyborg"));
    // No events are pumped between the change and these checks, so the recolouring must be
    // finished when apply_setting returns.
    for (auto* d : {a.get(), b.get()}) {
        EXPECT_EQ(applied_theme(d), "cyborg");
        EXPECT_EQ(d->palette().color(QPalette::Window).name(), "#060606");
    }
    EXPECT_EQ(text_colour(link_a), "#ff8c00");
    EXPECT_EQ(text_colour(link_b), "#ff8c00");
    // Changing back shows that the hook runs on every change, and that links return to the light
    // theme's colour.
    apply_setting("LUDRA_TTK_THEME", nlohmann::ordered_json("flatly"));
    EXPECT_EQ(text_colour(link_a), "#0066cc");
}

TEST(ThemeWindows, TestInstallationsMarkTitlesExactlyOnce) {
    test::TempAppEnv env;
    test::ScopedEnv mode("LUDRA_TEST_MODE", std::string("1"));
    auto d = make_dialog();
    d->setWindowTitle(QStringLiteral("Confirm Title"));
    // Repeated calls must find the marker already in place. Otherwise three calls would give three
    // of them.
    for (int i = 0; i < 3; ++i) apply_one_shot_titlebar(d.get());
    EXPECT_EQ(d->windowTitle(), QStringLiteral("[TEST] Confirm Title"));
}

}  // namespace
}  // namespace ludra
