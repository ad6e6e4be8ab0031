// SPDX-License-Identifier: MIT
// The update notice, driven through its own buttons: which store buttons and
// hint it shows, what they open, the summary's language, the silence box
// through Close and the close control, and the start-up check showing it.
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/update_notice_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "core/update/update_check.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace ludra {
namespace {
using json = nlohmann::json;

// Opens the update notice for real and works it through its own widgets, with the screen size,
// language and URL opener replaced for the run. show() hooks the moment the dialog named
// update_notice appears and runs the test's steps on it from a timer; the call returns once those
// steps have closed the dialog, so they must end by closing it. Clicks on store buttons land in
// `opened`, which the first test compares with the manifest. The last test goes in from the
// start-up check instead and reads the outcome and the stored setting.
class UpdateNoticeTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // Addresses passed to the opener, in click order. show() doesn't empty it, so a test with
    // several rounds clears it itself.
    std::vector<std::string> opened;

    void SetUp() override {
        reset_dialog_test_seam();
        register_shared_translations();
        set_lang_override("en");
        // Fixed metrics keep size and position independent of the machine's display; the second
        // rectangle is 40 pixels shorter than the first.
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QSize(1920, 1080)});
        set_update_url_opener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        reset_dialog_test_seam();
        // The opener captured `this`, so it has to go before the fixture does.
        set_update_url_opener(nullptr);
        set_screen_metrics_override(std::nullopt);
        set_lang_override(std::nullopt);
    }

    // Returns what the dialog returns: whether the notice was silenced. Steps may capture the
    // caller's locals by reference because the dialog has ended by the time this returns.
    bool show(const json& manifest, const std::string& current, std::function<void(QWidget*)> drive) {
        set_dialog_shown_hook([drive](const std::string& name, QWidget* w) {
            // The delay lets the dialog get into its event loop before the steps run. With `w` as
            // the timer's context, Qt drops the call if the widget is destroyed first.
            if (name == "update_notice") QTimer::singleShot(30, w, [w, drive] { drive(w); });
        });
        return show_update_notice_dialog(manifest, current, nullptr);
    }
    // Null when no descendant has both this object name and this type, which is how a test sees
    // that a widget was left out.
    template <class T>
    static T* child(QWidget* w, const char* name) {
        return w->findChild<T*>(QString::fromLatin1(name));
    }
    static std::string label(QWidget* w, const char* name) {
        auto* l = child<QLabel>(w, name);
        return l ? l->text().toStdString() : "<none>";
    }
    static void close_with(QWidget* w) { child<QPushButton>(w, "close_button")->click(); }
};

TEST_F(UpdateNoticeTest, StoreButtonsFollowTheAddressesGiven) {
    struct Case {
        json urls;
        // Object names of the buttons expected, from left to right.
        std::vector<const char*> buttons;
    };
    const Case cases[] = {
        {{{"booth_url", "https://booth.example/ludra"},
          {"lemonsqueezy_url", "https://lemon.example/ludra"},
          {"github_url", "https://github.com/example/ludra/releases"}},
         {"booth_button", "lemonsqueezy_button", "github_button"}},
        {{{"github_url", "https://github.com/example/ludra/releases"}, {"booth_url", "  "}}, {"github_button"}},
        {json::object(), {}},
        // Only web pages over https reach the desktop: a manifest naming a
        // local file, a script or plain http gets no button for it.
        {{{"booth_url", "file:///etc/passwd"},
          {"lemonsqueezy_url", "javascript:alert(1)"},
          {"github_url", "https://github.com/example/ludra/releases"}},
         {"github_button"}},
        {{{"booth_url", "http://booth.example/ludra"}, {"lemonsqueezy_url", "/etc/passwd"}, {"github_url", "https://"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls.dump());
        // The addresses sit at the top level of the manifest, next to the version.
        json manifest = c.urls;
        manifest["latest_version"] = "1.3.0";
        opened.clear();
        show(manifest, "1.2.0", [&](QWidget* w) {
            std::vector<QPushButton*> shown;
            // Looked up in store order, so `shown` keeps that order and skips the buttons that are
            // absent.
            for (const char* name : {"booth_button", "lemonsqueezy_button", "github_button"})
                if (auto* b = child<QPushButton>(w, name)) shown.push_back(b);
            ASSERT_EQ(shown.size(), c.buttons.size());
            for (std::size_t i = 0; i < shown.size(); ++i) {
                EXPECT_EQ(shown[i]->objectName().toStdString(), c.buttons[i]);
                if (i > 0) {
                    EXPECT_GT(shown[i]->x(), shown[i - 1]->x());  // in the store order
                    EXPECT_NEAR(shown[i]->width(), shown[0]->width(), 1);  // equal widths (a pixel of rounding)
                }
                // Opening a page leaves the notice up: the steps below still read its labels after
                // the clicks.
                shown[i]->click();
            }
            // LUDRA_TEST_SHOTS names a folder for pictures of the notice, to look at.
            if (const char* shots = std::getenv("LUDRA_TEST_SHOTS"))
                w->grab().save(QString::fromStdString(std::string(shots) + "/update_notice_" +
                                                      std::to_string(c.buttons.size()) + ".png"));
            const std::string hint = label(w, "hint_label");
            if (c.buttons.empty()) {
                // Without a button the hint label isn't created empty, it is missing altogether.
                EXPECT_EQ(hint, "<none>");
            } else {
                EXPECT_EQ(hint, "Open where you got Ludra.\nCheck for the latest version and download it there.");
                EXPECT_NE(child<QLabel>(w, "hint_label")->styleSheet().indexOf("#777777"), -1);
            }
            close_with(w);
        });
        std::vector<std::string> want;
        for (const char* b : c.buttons) {
            // Derives the manifest key from the button's name: "booth_button" is cut at its first
            // underscore to "booth", which gives "booth_url".
            const std::string member = std::string(b).substr(0, std::string(b).find('_')) + "_url";
            want.push_back(c.urls[member]);
        }
        // Checks order and number too, so a refused address must not have been opened either.
        EXPECT_EQ(opened, want);
    }
    // Each address left out is in the log.
    const std::string log = test::read_text(log_dir() / "run_latest.log");
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http://booth.example/ludra", "/etc/passwd"})
        EXPECT_NE(log.find("url: " + std::string(url)), std::string::npos) << url << "\n" << log;
    EXPECT_NE(log.find("a store address that is not https was ignored"), std::string::npos);
}

TEST_F(UpdateNoticeTest, HeaderAndSummaryInTheInterfaceLanguage) {
    struct Case {
        const char* lang;
        json summaries;
        std::string current;
        std::string header;
        std::string summary;
    };
    // A summary missing in the interface language falls back to the other one, in both directions.
    // An empty current version is shown as "?", and a summary of blanks gets no label.
    const Case cases[] = {
        {"en", {{"summary_ja", "速くなりました"}, {"summary_en", "Faster"}}, "1.2.0",
         "A new version (1.3.0) is available (current: 1.2.0)", "Faster"},
        {"en", {{"summary_ja", "速くなりました"}}, "1.2.0", "A new version (1.3.0) is available (current: 1.2.0)",
         "速くなりました"},
        {"ja", {{"summary_ja", "速くなりました"}, {"summary_en", "Faster"}}, "",
         "新しいバージョン（1.3.0）があります（現在: ?）", "速くなりました"},
        {"ja", {{"summary_en", "Faster"}}, "1.2.0", "新しいバージョン（1.3.0）があります（現在: 1.2.0）", "Faster"},
        {"en", {{"summary_en", "   "}}, "1.2.0", "A new version (1.3.0) is available (current: 1.2.0)", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.summaries.dump());
        // Replaces the "en" from SetUp; TearDown clears it.
        set_lang_override(c.lang);
        json manifest = c.summaries;
        manifest["latest_version"] = "1.3.0";
        show(manifest, c.current, [&](QWidget* w) {
            if (const char* shots = std::getenv("LUDRA_TEST_SHOTS"))
                w->grab().save(QString::fromStdString(std::string(shots) + "/update_notice_" + c.lang + ".png"));
            EXPECT_EQ(label(w, "header_label"), c.header);
            EXPECT_TRUE(child<QLabel>(w, "header_label")->font().bold());
            EXPECT_EQ(label(w, "summary_label"), c.summary);
            EXPECT_FALSE(child<QCheckBox>(w, "dismiss_checkbox")->isChecked());
            close_with(w);
        });
    }
}

TEST_F(UpdateNoticeTest, TheSilenceBoxIsRecordedByCloseAndTheCloseControl) {
    const json manifest = {{"latest_version", "1.3.0"}, {"github_url", "https://github.com/example/ludra"}};
    struct Case {
        bool tick;
        bool close_control;
    };
    // Both states of the box with both ways out, so that neither way loses a tick or invents one.
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(c.tick) + std::to_string(c.close_control));
        QSize size;
        QString title;
        const bool silenced = show(manifest, "1.2.0", [&](QWidget* w) {
            size = w->size();
            title = w->windowTitle();
            // Equal minimum and maximum sizes are what pins the window.
            EXPECT_EQ(w->minimumSize(), w->maximumSize());  // not resizable
            child<QCheckBox>(w, "dismiss_checkbox")->setChecked(c.tick);
            // QWidget::close() sends the same close event as the window's close control, bypassing
            // the button.
            if (c.close_control) w->close();
            else close_with(w);
        });
        EXPECT_EQ(silenced, c.tick);
        EXPECT_GE(size.width(), 420);
        EXPECT_GE(size.height(), 200);
        EXPECT_TRUE(title.endsWith(QStringLiteral("Ludra"))) << title.toStdString();
    }
    // Showing and closing the notice also leaves its geometry stored under this name.
    EXPECT_TRUE(get_window_geometry("update_notice_dialog"));
}

TEST_F(UpdateNoticeTest, TheStartUpCheckShowsItAndKeepsTheSilencedVersion) {
    test::write_text(app_dir() / "VERSION.txt", "1.2.0\n");
    save_settings(nlohmann::ordered_json{{"UPDATE_CHECK_ENABLED", true}});
    // No manifest server: the test seam answers "ok", which ticks the box and closes.
    set_next_dialog_answer("update_notice", DialogAnswer{"ok", std::nullopt, 30});
    UpdateCheckDeps deps;
    // Here latest_version is an object keyed by product, whereas the direct calls above pass a
    // plain string.
    deps.fetch = [] { return json{{"latest_version", {{"Claude_Ludra", "1.3.0"}}}}; };
    deps.show_notice = [](const json& m, const std::string& current) {
        return show_update_notice_dialog(m, current, nullptr);
    };
    EXPECT_EQ(run_startup_update_check(deps), UpdateCheckOutcome::Shown);
    // What gets stored is the version that was offered, 1.3.0, not the current one.
    EXPECT_EQ(setting_text("UPDATE_NOTICE_DISMISSED_VERSION").value_or(""), "1.3.0");
    // The notice the program installs needs a display: offscreen it counts as failed, never waits.
    install_update_notice_ui();
    // 1.4.0 is newer than the silenced 1.3.0, so the earlier tick doesn't cover it.
    deps.fetch = [] { return json{{"latest_version", {{"Claude_Ludra", "1.4.0"}}}}; };
    // With no function of its own in `deps`, the check turns to the notice installed above.
    deps.show_notice = nullptr;
    // Puts the check's clock 25 hours ahead, well past the run made a moment ago.
    deps.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(25); };
    EXPECT_EQ(run_startup_update_check(deps), UpdateCheckOutcome::NoticeFailed);
    set_update_notice_ui(nullptr);
}

}  // namespace
}  // namespace ludra
