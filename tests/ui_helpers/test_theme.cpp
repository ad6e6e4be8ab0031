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
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace ludra {
namespace {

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

QString text_colour(const QLabel* l) { return l->palette().color(QPalette::WindowText).name(); }

TEST_P(ThemeTest, WindowTakesThePaletteAndLinksTheirColours) {
    const auto& c = GetParam();
    test::ScopedEnv theme("LUDRA_TTK_THEME", std::string(c.name));
    EXPECT_EQ(is_dark_theme(c.name), c.dark);
    LinkLabel* link = nullptr;
    auto d = make_dialog(&link);
    apply_dialog_theme(d.get());
    EXPECT_EQ(applied_theme(d.get()), c.name);
    EXPECT_EQ(d->palette().color(QPalette::Window).name(), c.background);
    EXPECT_EQ(text_colour(link), c.link);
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
    fix_foregrounds_best_effort(d.get());
    d->show();
    test::pump_events(20);
    const QString fg = QString::fromLatin1(theme_palette(c.name).foreground);
    EXPECT_EQ(box->palette().color(box->foregroundRole()).name(), fg);
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), fg);
    EXPECT_FALSE(d->findChild<QPushButton*>()->styleSheet().isEmpty()) << "buttons are coloured one by one";
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeTest,
                         ::testing::Values(ThemeCase{"flatly", false, "#ffffff", "#0066cc", "#1a73e8"},
                                           ThemeCase{"darkly", true, "#222222", "#ff8c00", "#ffa733"},
                                           ThemeCase{"cyborg", true, "#060606", "#ff8c00", "#ffa733"},
                                           ThemeCase{"superhero", true, "#0f2537", "#ff8c00", "#ffa733"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThemeRules, BlankOrUnknownThemeNamesFallBackToFlatly) {
    test::ScopedEnv blank("LUDRA_TTK_THEME", std::string("   "));
    EXPECT_EQ(current_theme_name(), "flatly");
    EXPECT_STREQ(theme_palette("nonsense").name, "flatly");
    EXPECT_STREQ(theme_palette(" SuperHero ").name, "superhero");
    EXPECT_STREQ(link_colours(current_theme_name()).normal, "#0066cc");
    EXPECT_TRUE(is_dark_theme("my-dark-theme"));
    EXPECT_TRUE(is_dark_theme("vapor"));
    EXPECT_FALSE(is_dark_theme("flatly"));
}

TEST(ThemeRules, ButtonTextKeepsContrastOnEveryThemeColour) {
    EXPECT_EQ(contrasting_foreground("#ffffff"), "#212529");
    EXPECT_EQ(contrasting_foreground("#2c3e50"), "#ffffff");
    for (const char* name : {"flatly", "darkly", "cyborg", "superhero"}) {
        const QString sheet = dialog_style_sheet(theme_palette(name));
        EXPECT_TRUE(sheet.contains(QString::fromLatin1(theme_palette(name).primary))) << name;
        EXPECT_TRUE(sheet.contains(QStringLiteral("QPushButton:disabled"))) << name;
    }
}

TEST(ThemeWindows, TwoDialogsKeepTheirOwnThemeWhenTheFirstCloses) {
    test::TempAppEnv env;
    auto first = make_dialog();
    auto second = make_dialog();
    apply_dialog_theme(first.get(), "darkly");
    apply_dialog_theme(second.get(), "superhero");
    first.reset();
    test::pump_events(20);
    EXPECT_EQ(applied_theme(second.get()), "superhero");
    EXPECT_EQ(second->palette().color(QPalette::Window).name(), "#0f2537");
}

TEST(ThemeWindows, ThemeChangeRecoloursEveryOpenWindowAtOnce) {
    test::TempAppEnv env;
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
    for (auto* d : {a.get(), b.get()}) {
        EXPECT_EQ(applied_theme(d), "cyborg");
        EXPECT_EQ(d->palette().color(QPalette::Window).name(), "#060606");
    }
    EXPECT_EQ(text_colour(link_a), "#ff8c00");
    EXPECT_EQ(text_colour(link_b), "#ff8c00");
    apply_setting("LUDRA_TTK_THEME", nlohmann::ordered_json("flatly"));
    EXPECT_EQ(text_colour(link_a), "#0066cc");
}

TEST(ThemeWindows, TestInstallationsMarkTitlesExactlyOnce) {
    test::TempAppEnv env;
    test::ScopedEnv mode("LUDRA_TEST_MODE", std::string("1"));
    auto d = make_dialog();
    d->setWindowTitle(QStringLiteral("Confirm Title"));
    for (int i = 0; i < 3; ++i) apply_one_shot_titlebar(d.get());
    EXPECT_EQ(d->windowTitle(), QStringLiteral("[TEST] Confirm Title"));
}

}  // namespace
}  // namespace ludra
