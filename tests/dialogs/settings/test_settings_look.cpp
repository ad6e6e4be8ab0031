// SPDX-License-Identifier: MIT
// How the settings window looks: on a 720-pixel-high screen it fits and its
// scroll area reaches everything, in every theme and both languages; the
// sub-dialogs fit too. With LUDRA_SCREENSHOT_DIR set, every window and the
// whole scrolled content are written there as PNG files to look at (run the
// test with QT_SCALE_FACTOR=2 for a high-density screen).
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/settings/settings_dialog.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>

#include <filesystem>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// Opens the settings window on simulated screens of two sizes, in four themes and two languages,
// and measures it from inside the shown hook. The hook checks the main window, opens the three
// sub-dialogs and two drop-down lists, and then presses Cancel so that the blocking call returns.
// Pictures are taken along the way only when an output folder is set, and the measurements run
// either way. Settings, language and theme variable are set again before every opening, since the
// rounds share one temporary environment.
struct Screen {
    const char* name;
    int w, h;
};

class SettingsLookTest : public ::testing::TestWithParam<Screen> {
protected:
    test::TempAppEnv env;
    // Empty unless LUDRA_SCREENSHOT_DIR is set; shot() then does nothing.
    std::optional<std::filesystem::path> out_dir;

    void SetUp() override {
        reset_dialog_test_seam();
        if (auto d = get_env("LUDRA_SCREENSHOT_DIR")) {
            out_dir = std::filesystem::path(*d);
            std::filesystem::create_directories(*out_dir);
        }
        // Any question gets Cancel, so no real message box can stop the run.
        set_settings_prompt_hook([](PromptKind, const std::string&, const std::string&) {
            return std::optional<PromptAnswer>(PromptAnswer::Cancel);
        });
    }
    void TearDown() override {
        reset_dialog_test_seam();
        set_settings_prompt_hook(nullptr);
        set_screen_metrics_override(std::nullopt);
        // The test sets this variable itself in each round, so it must be removed here, or the
        // last theme would reach later tests.
        unset_env("LUDRA_TTK_THEME");
        set_lang_override("en");
    }

    void shot(QWidget* w, const std::string& name) {
        if (!out_dir || !w) return;
        // grab() renders the whole widget, including what is scrolled out of view, so a picture of
        // the scroll content shows the full page.
        w->grab().save(QString::fromStdString((*out_dir / (name + ".png")).string()));
    }
};

TEST_P(SettingsLookTest, FitsTheScreenInEveryThemeAndLanguage) {
    const Screen screen = GetParam();
    set_screen_metrics_override(ScreenMetrics{QRect(0, 0, screen.w, screen.h), QRect(0, 0, screen.w, screen.h - 40),
                                              QSize(screen.w, screen.h)});
    J tags = J::array();
    // Japanese text and an overlong name are included so that the width checks meet more than
    // short Latin tags.
    for (const char* t : {"work", "private", "research", "会議", "long tag name that is cut"}) tags.push_back(t);
    for (const char* theme : {"flatly", "darkly", "cyborg", "superhero"}) {
        for (const char* lang : {"ja", "en"}) {
            J s = load_settings();
            s["LANGUAGE"] = lang;
            s["LUDRA_TTK_THEME"] = theme;
            s["TAG_LIST"] = tags;
            s["TAG_ENABLED"] = J::array({"work", "会議"});
            s["TITLE_SEPARATOR"] = "";  // shows the "none" placeholder
            // Forgets the position saved by the previous round's Cancel, so each opening uses the
            // default placement.
            s["WINDOW_GEOMETRIES"] = J::object();
            save_settings(s);
            set_lang_override(lang);
            set_env("LUDRA_TTK_THEME", theme);
            const std::string base = std::string(screen.name) + "_" + theme + "_" + lang;
            // Runs inside the show_settings_panel call below, within the same loop round, so
            // capturing its locals by reference holds.
            set_dialog_shown_hook([&](const std::string& name, QWidget* w) {
                if (name != "settings") return;
                test::pump_events(30);
                auto* scroll = w->findChild<QScrollArea*>(QStringLiteral("settings_scroll"));
                auto* apply = w->findChild<QPushButton*>(QStringLiteral("apply_button"));
                ASSERT_TRUE(scroll && apply);
                // The window fits the work area and its buttons are on screen.
                EXPECT_LE(w->frameGeometry().height(), screen.h - 40) << base;
                EXPECT_TRUE(QRect(QPoint(0, 0), w->size()).contains(apply->geometry())) << base;
                // Everything below the fold is reachable by scrolling.
                QWidget* content = scroll->widget();
                // The scroll range must equal the hidden part of the page: content 1500 high in a
                // view of 600 would give 900. If everything fits, the range is 0, not negative.
                EXPECT_EQ(scroll->verticalScrollBar()->maximum(),
                          std::max(0, content->height() - scroll->viewport()->height()))
                    << base;
                // Nothing is cut at the right edge: the content is no wider than its view.
                EXPECT_LE(content->minimumSizeHint().width(), scroll->viewport()->width() + 1) << base;
                shot(w, base + "_window");
                shot(content, base + "_content");
                // The three sub-dialogs are opened one after another and stay open together; the
                // next loops look them up by name.
                for (const char* button : {"title_details_button", "output_details_button", "crash_buffer_details_button"}) {
                    w->findChild<QPushButton*>(QString::fromLatin1(button))->click();
                    test::pump_events(30);
                }
                for (const char* sub : {"title_details_dialog", "output_details_dialog", "crash_buffer_details_dialog"}) {
                    QWidget* d = test::find_top_level(QString::fromLatin1(sub));
                    ASSERT_NE(d, nullptr) << sub;
                    EXPECT_LE(d->height(), screen.h - 40) << base << " " << sub;
                    // Narrower than its own minimum hint would mean that the layout is squeezed
                    // and texts may be cut.
                    EXPECT_GE(d->width(), d->minimumSizeHint().width()) << base << " " << sub;
                    shot(d, base + "_" + sub);
                }
                // The drop-down lists, open: the theme list and the HTML font list.
                for (const auto& [window, combo] : {std::pair{w, "theme_combo"},
                                                    std::pair{test::find_top_level(QStringLiteral("output_details_dialog")),
                                                              "html_font_combo"}}) {
                    auto* c = window->findChild<QComboBox*>(QString::fromLatin1(combo));
                    ASSERT_NE(c, nullptr) << combo;
                    c->showPopup();
                    test::pump_events(30);
                    // An open list lives in its own popup window, so that window is captured
                    // instead of the combo box.
                    shot(c->view()->window(), base + "_" + combo + "_list");
                    c->hidePopup();
                }
                w->findChild<QPushButton*>(QStringLiteral("cancel_button"))->click();
            });
            // False confirms that the round ended through Cancel and saved no changes from the
            // window.
            EXPECT_FALSE(show_settings_panel(nullptr, claude_dialog_config()));
        }
    }
}

// The test name takes the first four characters, giving "1280" and "1920". Another screen must
// differ in those four, because the names in a suite have to be unique.
INSTANTIATE_TEST_SUITE_P(Screens, SettingsLookTest,
                         ::testing::Values(Screen{"1280x720", 1280, 720}, Screen{"1920x1080", 1920, 1080}),
                         [](const auto& info) { return std::string(info.param.name).substr(0, 4); });

}  // namespace
}  // namespace ludra
