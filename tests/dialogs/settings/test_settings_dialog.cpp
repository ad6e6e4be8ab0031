// SPDX-License-Identifier: MIT
// The settings window driven through its own controls, offscreen: staging
// and Cancel, Apply and Close writing once, the close-box question, the
// title, format and tag sections, the sub-dialogs and the placement.
#include "core/base/text_util.hpp"
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/settings/settings_dialog.hpp"
#include "core/dialogs/settings/settings_prompts.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/title_tags.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QTimer>
#include <QWheelEvent>

#include <filesystem>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// These tests open the real settings window on a temporary app environment and act on its widgets
// by object name. Each test seeds the stored settings, then hands run() a function that plays the
// user while the blocking call that shows the window is still active. Checks made inside that
// function see staged values in the environment. Checks made after run() see what reached the
// settings file. Message boxes are replaced by a hook that records each question in a shared list
// and takes its answer from a queue, so a test must fill the queue before the click that asks.
struct Prompt {
    PromptKind kind;
    std::string title, text;
};

// Fixture shared by the tests here. The hooks it installs are global and the prompt hook captures
// this object, so TearDown must remove them before the fixture and its members are destroyed.
class SettingsDialogTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // Every prompt is recorded here before its answer is chosen, so the size also proves that
    // nothing more was asked. Tests that loop over cases and count prompts must clear it between
    // runs.
    std::vector<Prompt> prompts;
    std::vector<PromptAnswer> answers;  // given in order; Ok/Cancel defaults after them

    // Puts the process in a known state: English texts, none of the environment names the window
    // restores, and a fixed screen. Without the unsetting, a value left in the process could pass
    // for one the window had staged.
    void SetUp() override {
        reset_dialog_test_seam();
        store({{"LANGUAGE", "en"}});
        set_lang_override("en");
        for (const auto& name : restored_env_names(DialogConfig{})) unset_env(name);
        // A 1920x1080 screen with 40 pixels kept off the bottom of the work area. The placement
        // test computes its expected positions from these numbers.
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QSize(1920, 1080)});
        set_settings_prompt_hook([this](PromptKind kind, const std::string& title, const std::string& text) {
            prompts.push_back({kind, title, text});
            if (!answers.empty()) {
                PromptAnswer a = answers.front();
                answers.erase(answers.begin());
                return std::optional<PromptAnswer>(a);
            }
            // With the queue empty, a question that can be declined is declined and a plain
            // message is acknowledged. A test that forgets to queue an answer therefore does not
            // save by accident.
            return std::optional<PromptAnswer>(kind == PromptKind::YesNoCancel || kind == PromptKind::OkCancel
                                                   ? PromptAnswer::Cancel
                                                   : PromptAnswer::Ok);
        });
        set_settings_chooser_hook(nullptr);
    }
    void TearDown() override {
        reset_dialog_test_seam();
        set_settings_prompt_hook(nullptr);
        set_settings_chooser_hook(nullptr);
        set_screen_metrics_override(std::nullopt);
        for (const auto& name : restored_env_names(DialogConfig{})) unset_env(name);
        set_lang_override("en");
        // Dialog windows of a test never outlive it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->close();
        // Lets events still queued by the closed windows run now, while the temporary environment
        // exists, instead of during the next test.
        test::pump_events(20);
    }

    // Merges the given keys into the stored settings and saves them. Other keys keep their values,
    // so several calls in one test add up, and a null value overwrites a key without removing it.
    void store(J values) {
        J s = load_settings();
        for (auto it = values.begin(); it != values.end(); ++it) s[it.key()] = it.value();
        save_settings(s);
    }

    // Fixed answers for PDF support and the version, so the window does not depend on what the
    // machine running the tests has installed.
    DialogConfig config() {
        DialogConfig c;
        c.has_pdf_support_fn = [] { return true; };
        c.local_version_fn = [] { return std::optional<std::string>("1.2.3"); };
        return c;
    }

    // Opens the window; `drive` acts on it like a user and must close it.
    bool run(std::function<void(QWidget*)> drive, DialogConfig c = {}, bool default_config = true) {
        // A passed config counts only together with default_config = false; otherwise it is
        // replaced here.
        if (default_config) c = config();
        // The drive runs inside show_settings_panel, so it may capture the test's locals by
        // reference. An ASSERT in a drive leaves just that function: the window is then closed by
        // the fallback below, and the test goes on after run().
        set_dialog_shown_hook([drive](const std::string& name, QWidget* w) {
            if (name != "settings") return;
            drive(w);
            // A drive that left the window open: Cancel, without asking.
            if (w->isVisible())
                QTimer::singleShot(0, w, [w] { w->findChild<QPushButton*>(QStringLiteral("cancel_button"))->click(); });
        });
        // The result is true when the window ended by saving and false when it was cancelled or
        // closed without saving.
        return show_settings_panel(nullptr, c);
    }

    template <class T>
    static T* child(QWidget* w, const char* name) {
        // The search goes through all descendants, so callers need not know the layout. Renaming
        // an object in the dialog breaks these tests here, with the missing name in the message.
        T* c = w->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    static void click(QWidget* w, const char* name) { child<QPushButton>(w, name)->click(); }
    static void tick(QWidget* w, const char* name) { child<QCheckBox>(w, name)->click(); }
    // Replaces the text key by key, so whatever the field does while a user types happens here
    // too. A plain setText would not emit textEdited.
    static void type(QLineEdit* e, const QString& text) {
        e->setFocus();
        e->selectAll();
        QTest::keyClicks(e, text);
    }
    static QWidget* sub(const char* name) {
        // Sub-dialogs are windows of their own, not found by child() on the settings window. The
        // wait ends after one second, and the result is null if nothing appeared, so callers
        // assert on it first.
        test::pump_until([&] { return test::find_top_level(QString::fromLatin1(name)) != nullptr; }, 1000);
        return test::find_top_level(QString::fromLatin1(name));
    }
    static std::string preview(QWidget* w) { return child<QLabel>(w, "title_preview_label")->text().toStdString(); }
};

TEST_F(SettingsDialogTest, CancelRestoresEnvironmentLanguageAndThemeAndWritesNothing) {
    store({{"TITLE_CONFIRM", false}, {"LANGUAGE", "ja"}, {"LUDRA_TTK_THEME", "flatly"}});
    // Drops the fixture's English override so that the language comes from the stored "ja". The
    // get_lang() check at the end depends on this.
    set_lang_override(std::nullopt);
    auto without_geometry = [] {
        J s = load_settings();
        s.erase("WINDOW_GEOMETRIES");  // Cancel stores the window's position, nothing else
        return s;
    };
    const J before = without_geometry();
    std::string label_en, theme_while_open, confirm_env;
    QPointer<QWidget> window;
    bool saved = run([&](QWidget* w) {
        window = w;
        // Opening the window has already copied the stored false into the environment as "0". The
        // tick then stages "1" there while the settings file stays as it was.
        EXPECT_EQ(get_env("TITLE_CONFIRM").value_or(""), "0");
        tick(w, "flag_TITLE_CONFIRM");
        confirm_env = get_env("TITLE_CONFIRM").value_or("");
        child<QComboBox>(w, "language_combo")->setCurrentIndex(1);
        label_en = child<QPushButton>(w, "apply_button")->text().toStdString();
        child<QComboBox>(w, "theme_combo")->setCurrentIndex(1);
        theme_while_open = applied_theme(w);
        click(w, "cancel_button");
    });
    EXPECT_FALSE(saved);
    EXPECT_EQ(confirm_env, "1");
    EXPECT_EQ(label_en, "Apply and Close");  // relabelled at once, before Apply
    EXPECT_EQ(theme_while_open, "darkly");
    EXPECT_EQ(without_geometry(), before);
    EXPECT_FALSE(get_env("TITLE_CONFIRM"));  // unset before opening, unset again
    EXPECT_FALSE(get_env("LUDRA_TTK_THEME"));
    EXPECT_EQ(get_lang(), "ja");
    EXPECT_TRUE(prompts.empty());
}

TEST_F(SettingsDialogTest, ApplyWritesEverythingAndTheWindowIsGone) {
    bool saved = run([&](QWidget* w) {
        // The index picks from a fixed list of themes: 1 is "darkly" in the Cancel test and 2 is
        // "cyborg" here. Reordering that list breaks both tests.
        child<QComboBox>(w, "theme_combo")->setCurrentIndex(2);
        tick(w, "format_md");
        tick(w, "flag_TITLE_CONFIRM");
        tick(w, "body_url");
        tick(w, "body_message_time");
        auto* dir = child<QLineEdit>(w, "save_dir_entry");
        type(dir, QStringLiteral("/tmp/ludra out"));
        tick(w, "update_check_enabled");  // the click takes the focus: the folder commits
        click(w, "apply_button");
    });
    EXPECT_TRUE(saved);
    EXPECT_EQ(current_settings_window(), nullptr);
    const J s = load_settings();
    EXPECT_EQ(s["LUDRA_TTK_THEME"], "cyborg");
    // Only md was ticked by the test; html is there because it was already chosen when the window
    // opened.
    EXPECT_EQ(s["OUTPUT_FORMAT"], J::array({"html", "md"}));
    EXPECT_EQ(s["TITLE_CONFIRM"], true);
    EXPECT_EQ(s["BODY_INCLUDE_URL"], true);
    EXPECT_EQ(s["BODY_INCLUDE_MESSAGE_TIME"], true);
    EXPECT_EQ(s["UPDATE_CHECK_ENABLED"], true);
    EXPECT_EQ(s["SAVE_DIRECTORY"], "/tmp/ludra out");
    EXPECT_TRUE(s["WINDOW_GEOMETRIES"].contains("settings_ui"));
    // Unlike Cancel, saving leaves the staged value in the environment. The variable is
    // OUTPUT_FORMATS with a comma-joined text, while the settings key is OUTPUT_FORMAT with an
    // array.
    EXPECT_EQ(get_env("OUTPUT_FORMATS").value_or(""), "html,md");
}

TEST_F(SettingsDialogTest, AFailingWriteKeepsTheWindowOpenWithItsChanges) {
    bool open_after = false, still_ticked = false;
    bool saved = run([&](QWidget* w) {
        tick(w, "format_txt");
        // A folder where settings.json belongs: the write cannot replace it.
        const auto file = settings_path();
        // The settings must be read before the file is removed, because they are written back once
        // the folder is gone and the second Apply builds on them.
        const J kept = load_settings();
        std::filesystem::remove(file);
        // The subfolder keeps the blocking folder from being empty, so it cannot be quietly
        // removed or replaced as an empty one could.
        std::filesystem::create_directories(file / "occupied");
        click(w, "apply_button");
        open_after = w->isVisible();
        still_ticked = child<QCheckBox>(w, "format_txt")->isChecked();
        // Clears the obstacle and repeats Apply in the same window. The tick made before the
        // failure must still be staged, or the final check would find no "txt".
        std::filesystem::remove_all(file);
        save_settings(kept);
        click(w, "apply_button");
    });
    EXPECT_TRUE(saved);
    EXPECT_TRUE(open_after);
    EXPECT_TRUE(still_ticked);
    // One prompt in total: the first Apply reports its error and the second succeeds silently.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, PromptKind::Error);
    // Only the first line is compared, since the text after the line break is not fixed by this
    // test.
    EXPECT_TRUE(starts_with(prompts[0].text, "Failed to save settings.\n")) << prompts[0].text;
    EXPECT_EQ(load_settings()["OUTPUT_FORMAT"], J::array({"html", "txt"}));
}

// The cases share one settings file and run in order. The "Yes" case saves its flipped value and
// the "No" case starts from that. This does no harm, because a click flips the box from either
// state and so always counts as a change.
TEST_F(SettingsDialogTest, CloseBoxAsksOnlyWhenSomethingChanged) {
    struct Case {
        const char* what;
        std::function<void(QWidget*)> change;
        std::vector<PromptAnswer> answers;
        int questions;
        bool open_after_first_close, saved;
    } cases[] = {
        {"nothing", [](QWidget*) {}, {}, 0, false, false},
        {"toggled and back", [](QWidget* w) { tick(w, "flag_TITLE_CONFIRM"); tick(w, "flag_TITLE_CONFIRM"); }, {}, 0,
         false, false},
        {"changed, Cancel", [](QWidget* w) { tick(w, "flag_TITLE_CONFIRM"); }, {PromptAnswer::Cancel}, 1, true, false},
        {"changed, Yes", [](QWidget* w) { tick(w, "flag_TITLE_CONFIRM"); }, {PromptAnswer::Yes}, 1, false, true},
        {"changed, No", [](QWidget* w) { tick(w, "flag_TITLE_CONFIRM"); }, {PromptAnswer::No}, 1, false, false},
    };
    for (const auto& c : cases) {
        prompts.clear();
        answers = c.answers;
        bool open_after = true;
        bool saved = run([&](QWidget* w) {
            // Closing comes straight after the change. In the "Cancel" case the window stays open,
            // and run() then presses the Cancel button. The expected count of 1 also shows that
            // this button asks nothing more.
            c.change(w);
            w->close();
            open_after = w->isVisible();
        });
        EXPECT_EQ(static_cast<int>(prompts.size()), c.questions) << c.what;
        EXPECT_EQ(open_after, c.open_after_first_close) << c.what;
        EXPECT_EQ(saved, c.saved) << c.what;
        if (!prompts.empty()) EXPECT_EQ(prompts[0].text, "You have unsaved changes. Save and close?");
    }
}

TEST_F(SettingsDialogTest, ASecondOpeningBringsTheOpenWindowForward) {
    // Starts as true so that only the nested call's own result can turn it false. That call must
    // return at once, because the first window is still running its drive underneath.
    bool second = true;
    run([&](QWidget* w) {
        second = show_settings_panel(nullptr, config());
        EXPECT_EQ(current_settings_window(), w);
        click(w, "cancel_button");
    });
    EXPECT_FALSE(second);
}

TEST_F(SettingsDialogTest, AtLeastOneFormatStaysChosen) {
    // Mixed case and a blank after the comma are deliberate: the stored text must still tick both
    // the pdf and the md box.
    store({{"OUTPUT_FORMAT", "PDF, md"}});
    std::string formats_env;
    bool html_ticked = true, md_still = false;
    int warnings = 0;
    run([&](QWidget* w) {
        EXPECT_TRUE(child<QCheckBox>(w, "format_pdf")->isChecked());
        EXPECT_TRUE(child<QCheckBox>(w, "format_md")->isChecked());
        html_ticked = child<QCheckBox>(w, "format_html")->isChecked();
        tick(w, "format_pdf");
        tick(w, "format_md");  // the last one: refused
        // A second refusal straight after the first. The count below expects one visible warning
        // for both, not a stack of them.
        tick(w, "format_md");
        md_still = child<QCheckBox>(w, "format_md")->isChecked();
        test::pump_until([] { return test::find_top_level(QStringLiteral("output_formats_warning")); }, 1000);
        // Gives a second warning time to appear. Counting straight after the first one showed up
        // could miss it.
        test::pump_events(50);
        for (QWidget* t : QApplication::topLevelWidgets())
            if (t->objectName() == QLatin1String("output_formats_warning") && t->isVisible()) ++warnings;
        tick(w, "format_html");
        tick(w, "format_pdf");
        formats_env = get_env("OUTPUT_FORMATS").value_or("");
        click(w, "apply_button");
    });
    EXPECT_FALSE(html_ticked);
    EXPECT_TRUE(md_still);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(formats_env, "html,md,pdf");  // fixed order, whatever the clicks
    EXPECT_EQ(load_settings()["OUTPUT_FORMAT"], J::array({"html", "md", "pdf"}));
}

// Follows the ticked parts through their order: date,time,title becomes time,title,date after
// re-ticking the date, then date alone, then date,title once the title is ticked again.
TEST_F(SettingsDialogTest, TitlePartsSeparatorAndPreview) {
    store({{"TITLE_PARTS", "date,time,title"}, {"DATE_FORMAT", "%Y_%m_%d"}});
    std::string parts_after_retick, refused_parts, sep_env, preview_after;
    bool warned = false;
    run([&](QWidget* w) {
        tick(w, "title_part_date");
        tick(w, "title_part_date");  // re-ticked: now at the end
        parts_after_retick = get_env("TITLE_PARTS").value_or("");
        tick(w, "title_part_time");
        tick(w, "title_part_title");
        tick(w, "title_part_date");  // the last ticked part: refused
        // Read after the refused click: "date" must still be there, so the refusal leaves the
        // staged value alone as well as the box.
        refused_parts = get_env("TITLE_PARTS").value_or("");
        warned = test::pump_until([] { return test::find_top_level(QStringLiteral("title_parts_warning")); }, 1000);
        auto* sep = child<QLineEdit>(w, "title_separator_entry");
        type(sep, QStringLiteral("/"));
        sep_env = get_env("TITLE_SEPARATOR").value_or("");
        // A slash is turned into its full-width form while typing, and the environment receives
        // the same replaced character.
        EXPECT_EQ(sep->text(), QStringLiteral("／"));
        type(sep, QStringLiteral("a b"));
        // The field shows a blank as the visible mark U+2423, while the preview and the saved
        // value keep a real blank. The literal is split in two because "\xA3b" would be read as
        // one longer hex escape.
        EXPECT_EQ(sep->text(), QString::fromUtf8("a\xE2\x90\xA3" "b"));
        tick(w, "title_part_title");
        preview_after = preview(w);
        click(w, "apply_button");
    });
    EXPECT_EQ(parts_after_retick, "time,title,date");
    EXPECT_EQ(refused_parts, "date");
    EXPECT_TRUE(warned);
    EXPECT_EQ(sep_env, "／");
    // Only the end is compared because the date in front changes from day to day.
    EXPECT_TRUE(ends_with(preview_after, "a bTitle")) << preview_after;  // date, the blank separator, title
    const J s = load_settings();
    EXPECT_EQ(s["TITLE_PARTS"], "date,title");
    EXPECT_EQ(s["TITLE_SEPARATOR"], "a b");
}

// Starts from a title-only setup with another separator and two enabled tags. Reset replaces the
// parts and the separator, but the tags stay enabled and move behind the four parts. TITLE_PARTS
// lists the parts alone, while SELECTION_ORDER holds both.
TEST_F(SettingsDialogTest, ResetPutsTheDefaultPartsBeforeTheTags) {
    store({{"TITLE_PARTS", "title"}, {"TAG_LIST", J::array({"A", "B"})}, {"TAG_ENABLED", J::array({"A", "B"})},
           {"TITLE_SEPARATOR", "-"}});
    run([&](QWidget* w) {
        click(w, "title_reset_button");
        click(w, "apply_button");
    });
    const J s = load_settings();
    EXPECT_EQ(s["SELECTION_ORDER"], J::array({"date", "time", "project", "title", "A", "B"}));
    EXPECT_EQ(s["TITLE_PARTS"], "date,time,project,title");
    EXPECT_EQ(s["TITLE_SEPARATOR"], "_");
}

// The stored time uses the 12-hour %I, which must tick the hour box just as %H would; with the
// minute that gives "HM". The separator field is filled from the character between the codes.
TEST_F(SettingsDialogTest, DateDetailsStageFormatsAndCancelPutsThemBack) {
    store({{"DATE_FORMAT", "%Y-%m-%d"}, {"TIME_FORMAT", "%I:%M"}});
    std::optional<std::string> date_after_cancel;
    std::string date_during, time_ticks;
    run([&](QWidget* w) {
        click(w, "title_details_button");
        QWidget* d = sub("title_details_dialog");
        ASSERT_NE(d, nullptr);
        time_ticks = std::string(child<QCheckBox>(d, "time_hour")->isChecked() ? "H" : "") +
                     (child<QCheckBox>(d, "time_minute")->isChecked() ? "M" : "") +
                     (child<QCheckBox>(d, "time_second")->isChecked() ? "S" : "");
        EXPECT_EQ(child<QLineEdit>(d, "time_separator")->text(), QStringLiteral(":"));
        tick(d, "date_year");
        // Unticking the year also takes away the separator that followed it: "%Y-%m-%d" becomes
        // "%m-%d", not "-%m-%d".
        date_during = get_env("DATE_FORMAT").value_or("");
        click(d, "details_cancel");
        // Read before the main window is cancelled, so the restored format is the work of the
        // sub-dialog's own Cancel.
        date_after_cancel = get_env("DATE_FORMAT");
        click(w, "cancel_button");
    });
    EXPECT_EQ(time_ticks, "HM");
    EXPECT_EQ(date_during, "%m-%d");
    EXPECT_EQ(date_after_cancel.value_or(""), "%Y-%m-%d");
    EXPECT_EQ(load_settings()["DATE_FORMAT"], "%Y-%m-%d");
}

TEST_F(SettingsDialogTest, ApplyWhileTheDetailsAreOpenAsksAndSavesThemInOneWrite) {
    store({{"TIME_FORMAT", "%I:%M"}});
    // Without this queued answer the hook would choose Cancel for the question and nothing would
    // be saved.
    answers = {PromptAnswer::Ok};
    bool saved = run([&](QWidget* w) {
        click(w, "title_details_button");
        QWidget* d = sub("title_details_dialog");
        ASSERT_NE(d, nullptr);
        // Only the date is changed. The time format is rewritten all the same, because the open
        // sub-dialog's values are saved together.
        tick(d, "date_day");
        click(w, "apply_button");
    });
    EXPECT_TRUE(saved);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, PromptKind::OkCancel);
    const J s = load_settings();
    EXPECT_EQ(s["DATE_FORMAT"], "%Y_%m");
    EXPECT_EQ(s["TIME_FORMAT"], "%H:%M");  // the 12-hour %I stored as the hour
}

// Two orders are checked. TAG_ENABLED follows the tag list (B, A, work, a：b), whatever was ticked
// first. SELECTION_ORDER follows the order of choosing: the new tags are enabled as they are
// added, so they come before B and A, which are ticked later. The preview uses the second order.
TEST_F(SettingsDialogTest, TagsAddedCleanedLimitedAndOrdered) {
    store({{"TAG_LIST", J::array({"B", "A"})}, {"TAG_ENABLED", J::array()}, {"TAG_PATTERN", "【{tag}】"},
           {"TAG_POSITION", "tail"}, {"TITLE_PARTS", "title"}});
    std::string preview_text;
    run([&](QWidget* w) {
        auto* entry = child<QLineEdit>(w, "tag_new_entry");
        auto add = [&](const QString& text) {
            // Each entry but the blank one must be seen to empty before the next is set, or the
            // next text would overwrite a tag not yet taken. The blank one gets a short wait,
            // since no emptying is relied on there.
            entry->setText(text);
            QTest::keyClick(entry, Qt::Key_Return);
            // Taken 10 ms after Return (later on a busy machine), then the entry empties.
            test::pump_until([&] { return entry->text().isEmpty(); }, text.trimmed().isEmpty() ? 40 : 3000);
        };
        add(QStringLiteral("   "));
        // The square brackets are cleaned away before storing, so the list receives "work".
        add(QStringLiteral("[work]"));
        add(QStringLiteral("Work"));  // the same ignoring case: only emptied
        EXPECT_TRUE(entry->text().isEmpty());
        // Typed, not set through add(), so that the replacement of the colon by its full-width
        // form is seen in the field before Return.
        type(entry, QStringLiteral("a:b"));
        EXPECT_EQ(entry->text(), QString::fromUtf8("a：b"));
        QTest::keyClick(entry, Qt::Key_Return);
        test::pump_until([&] { return entry->text().isEmpty(); }, 3000);
        // Ticking B, then A, writes B first.
        child<QCheckBox>(w, "tag_check_0")->click();
        child<QCheckBox>(w, "tag_check_1")->click();
        preview_text = preview(w);
        click(w, "apply_button");
    });
    const J s = load_settings();
    EXPECT_EQ(s["TAG_LIST"], J::array({"B", "A", "work", "a：b"}));
    EXPECT_EQ(s["TAG_ENABLED"], J::array({"B", "A", "work", "a：b"}));
    EXPECT_EQ(s["SELECTION_ORDER"], J::array({"title", "work", "a：b", "B", "A"}));
    EXPECT_EQ(preview_text, "Title【work】【a：b】【B】【A】");
}

// A file from before the enabled tags were stored: the window shows the tags
// a save writes, and an edit keeps the ones still ticked.
TEST_F(SettingsDialogTest, TagsWithoutAStoredChoiceShowWhatASaveWrites) {
    J raw = load_settings();
    raw.erase("TAG_ENABLED");
    raw["TAG_LIST"] = J::array({"alpha", "beta"});
    raw["TAG_PATTERN"] = "[{tag}]";
    raw["TAG_POSITION"] = "tail";
    raw["TITLE_PARTS"] = "title";
    // Written as plain text instead of through save_settings, so the file on disk is exactly this
    // object, with no TAG_ENABLED key.
    test::write_text(settings_path(), raw.dump(2));
    // What the saved title would carry with the key missing: both tags. The window's ticks and
    // preview are then held against this same answer.
    const std::string saved_before = build_tag_string(load_settings()).value_or("");
    bool alpha_ticked = false, beta_ticked = false;
    std::string preview_before, preview_after;
    run([&](QWidget* w) {
        alpha_ticked = child<QCheckBox>(w, "tag_check_0")->isChecked();
        beta_ticked = child<QCheckBox>(w, "tag_check_1")->isChecked();
        preview_before = preview(w);
        child<QCheckBox>(w, "tag_check_1")->click();  // beta off
        preview_after = preview(w);
        click(w, "apply_button");
    });
    EXPECT_EQ(saved_before, "[alpha][beta]");
    EXPECT_TRUE(alpha_ticked);
    EXPECT_TRUE(beta_ticked);
    EXPECT_EQ(preview_before, "Title[alpha][beta]");
    EXPECT_EQ(preview_after, "Title[alpha]");
    const J s = load_settings();
    EXPECT_EQ(s["TAG_LIST"], J::array({"alpha", "beta"}));
    // After the edit the choice is stored explicitly. beta stays in TAG_LIST, since unticking a
    // tag does not delete it.
    EXPECT_EQ(s["TAG_ENABLED"], J::array({"alpha"}));
    EXPECT_EQ(build_tag_string(s).value_or(""), "[alpha]");
}

TEST_F(SettingsDialogTest, TheFiftyFirstTagIsRefusedAndDeletingTheLastShowsTheEmptyNote) {
    J tags = J::array();
    // Exactly 50 tags, t0 to t49, so the very next one is over the limit.
    for (int i = 0; i < 50; ++i) tags.push_back("t" + std::to_string(i));
    store({{"TAG_LIST", tags}});
    bool empty_shown = false, links_hidden = false;
    run([&](QWidget* w) {
        auto* entry = child<QLineEdit>(w, "tag_new_entry");
        entry->setText(QStringLiteral("one more"));
        QTest::keyClick(entry, Qt::Key_Return);
        // The entry adds 10 ms after Return (a busy machine fires that later).
        test::pump_until([&] { return !prompts.empty(); }, 3000);
        click(w, "tag_remove_button");
        EXPECT_EQ(child<QPushButton>(w, "tag_remove_button")->text(), QStringLiteral("Done"));
        for (int i = 0; i < 50; ++i) {
            // The remaining tags are numbered again from 0 after each deletion, so the same name
            // removes them one after another. It is looked up afresh each time, and the short pump
            // lets the row change finish in between.
            child<QPushButton>(w, "tag_delete_0")->click();
            test::pump_events(2);
        }
        test::pump_events(20);
        // Looked up without child(), because a missing label is an expected way for this check to
        // fail and is folded into empty_shown.
        auto* empty = w->findChild<QLabel*>(QStringLiteral("tags_empty_label"));
        empty_shown = empty && empty->text() == QStringLiteral("No tags registered.");
        links_hidden = !child<QWidget>(w, "tags_select_all")->isVisible();
        click(w, "apply_button");
    });
    // The one prompt is the refused tag; fifty deletions in the removal mode ask nothing.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, "You have reached the 50-tag limit");
    EXPECT_TRUE(empty_shown);
    EXPECT_TRUE(links_hidden);
    EXPECT_EQ(load_settings()["TAG_LIST"], J::array());
}

// The pattern has seven characters, so the cursor goes to position 6, between } and 】. Backspace
// leaves "【{tag】", which no longer contains {tag}, and the whole field becomes the bare "{tag}",
// outer brackets included.
TEST_F(SettingsDialogTest, PatternWithoutItsPlaceholderFallsBackAndBodyTopStagesAtOnce) {
    store({{"TAG_PATTERN", "【{tag}】"}, {"BODY_INCLUDE_TAGS", false}});
    std::string after_delete, body_env;
    run([&](QWidget* w) {
        auto* pattern = child<QLineEdit>(w, "tag_pattern_entry");
        pattern->setFocus();
        pattern->setCursorPosition(pattern->text().size() - 1);  // before 】
        QTest::keyClick(pattern, Qt::Key_Backspace);              // removes the closing brace of {tag}
        after_delete = pattern->text().toStdString();
        tick(w, "tag_apply_body_head");
        body_env = get_env("BODY_INCLUDE_TAGS").value_or("");
        click(w, "apply_button");
    });
    EXPECT_EQ(after_delete, "{tag}");
    EXPECT_EQ(body_env, "1");
    const J s = load_settings();
    EXPECT_EQ(s["TAG_PATTERN"], "{tag}");
    EXPECT_EQ(s["BODY_INCLUDE_TAGS"], true);
}

TEST_F(SettingsDialogTest, OutputDetailsCheckNumbersAndKeepAnEmptyFont) {
    store({{"HTML_FONT_FAMILY", "Serif"}, {"PDF_TTF_PATH", "/opt/fonts/mine.ttf"}});
    std::string shown_font;
    run([&](QWidget* w) {
        click(w, "output_details_button");
        QWidget* d = sub("output_details_dialog");
        ASSERT_NE(d, nullptr);
        shown_font = child<QComboBox>(d, "pdf_font_combo")->currentText().toStdString();
        child<QLineEdit>(d, "pdf_body_size")->setText(QStringLiteral("12.5"));
        // The body size takes whole numbers only: "12.5" brings the prompt and the sub-dialog
        // stays open. The margin below accepts the same text.
        click(d, "details_save");
        EXPECT_TRUE(d->isVisible());
        child<QLineEdit>(d, "pdf_body_size")->setText(QStringLiteral("12"));
        child<QLineEdit>(d, "pdf_margin")->setText(QStringLiteral("12.5"));
        child<QComboBox>(d, "html_font_combo")->setCurrentText(QString());
        child<QLineEdit>(d, "path_md")->setText(QStringLiteral(" /tmp/md "));
        tick(d, "subfolder_md");
        // Saving here stages the values; the settings file is written by Apply in the main window.
        click(d, "details_save");
        click(w, "apply_button");
    });
    EXPECT_EQ(shown_font, "/opt/fonts/mine.ttf");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, "One or more numeric fields are invalid.");
    const J s = load_settings();
    // Numbers are stored as the text that was entered, hence strings here.
    EXPECT_EQ(s["PDF_BODY_FONT_SIZE"], "12");
    EXPECT_EQ(s["PDF_MARGIN_MM"], "12.5");
    // An emptied font is kept as an empty string and does not fall back to the earlier "Serif".
    EXPECT_EQ(s["HTML_FONT_FAMILY"], "");
    EXPECT_EQ(s["MD_SAVE_DIRECTORY"], "/tmp/md");
    EXPECT_EQ(s["USE_MD_SUBFOLDER"], false);
}

// Days that are not a positive number are stored as null without a prompt: "0" and "abc" give
// null, "7" gives the number 7. The custom config supplies a log count but no recovery function,
// so the count is shown while the check button stays disabled.
TEST_F(SettingsDialogTest, AutoRecoveryDetails) {
    struct Case {
        const char* days;
        J stored;
    } cases[] = {{"0", J()}, {"abc", J()}, {"7", J(7)}};
    for (const auto& c : cases) {
        bool check_enabled = true;
        std::string count;
        run([&](QWidget* w) {
            click(w, "crash_buffer_details_button");
            QWidget* d = sub("crash_buffer_details_dialog");
            ASSERT_NE(d, nullptr);
            check_enabled = child<QPushButton>(d, "crash_check_now")->isEnabled();
            count = child<QLabel>(d, "crash_unsaved_count")->text().toStdString();
            child<QRadioButton>(d, "crash_limited")->click();
            child<QLineEdit>(d, "crash_days")->setText(QString::fromLatin1(c.days));
            click(d, "details_save");
            tick(w, "crash_buffer_enabled");
            click(w, "apply_button");
        }, [] {
            DialogConfig cfg;
            cfg.unsaved_log_count_fn = [] { return std::optional<int>(3); };
            return cfg;
        }(), false);
        EXPECT_FALSE(check_enabled) << "no recovery function registered";
        EXPECT_EQ(count, "Unsaved logs: 3 log(s)");
        const J s = load_settings();
        EXPECT_EQ(s["CRASH_BUFFER_ENABLED"], true);
        EXPECT_EQ(s["CRASH_BUFFER_AUTO_DELETE_DAYS"], c.stored) << c.days;
        // The next case clicks the enable box again, and a click toggles. Without setting it back
        // to off, the second case would switch recovery off.
        store({{"CRASH_BUFFER_ENABLED", false}, {"CRASH_BUFFER_AUTO_DELETE_DAYS", J()}});
    }
}

// Passes its own config with default_config = false, because the fixture's config would report
// version 1.2.3.
TEST_F(SettingsDialogTest, WithoutAVersionFileTheVersionLineShowsADash) {
    std::string version_line;
    run([&](QWidget* w) {
        version_line = child<QLabel>(w, "current_version_label")->text().toStdString();
        click(w, "cancel_button");
    }, claude_dialog_config(), false);  // the real version source: no VERSION.txt in the test's app folder
    EXPECT_EQ(version_line, "Current version: -");
}

// A wheel notch as the desktop delivers it: spontaneous and straight to the
// toolkit's dispatch (sendEvent would make it a program's event), so that it
// is offered to each parent in turn until one takes it.
void wheel_at(QWidget* target, int delta) {
    const QPoint local(5, 5);
    // The delta goes in as the angle delta, where Qt counts 120 for one notch of an ordinary wheel
    // and a negative value scrolls down. The global position is mapped from the target so that
    // both positions describe the same point.
    QWheelEvent wheel(QPointF(local), QPointF(target->mapToGlobal(local)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(target, &wheel);
}

TEST_F(SettingsDialogTest, OneWheelNotchScrollsOneStepFromAnywhere) {
    // Enough tags to make the page long, so no move is cut at the end.
    J tags = J::array();
    for (int i = 0; i < 40; ++i) tags.push_back("tag" + std::to_string(i));
    store({{"TAG_LIST", tags}});
    run([&](QWidget* w) {
        auto* bar = child<QScrollArea>(w, "settings_scroll")->verticalScrollBar();
        const int step = QApplication::wheelScrollLines() * bar->singleStep();
        // The moves below stay between three and five steps from the top, well inside this range,
        // so an exact position can be expected.
        ASSERT_GT(bar->maximum(), 12 * step);
        auto* combo = child<QComboBox>(w, "theme_combo");
        const int theme = combo->currentIndex();
        // Widgets at different depths: each notch moves exactly one step.
        struct Case {
            const char* name;
            QWidget* target;
        } cases[] = {{"theme combo", combo},
                     {"tag box", child<QCheckBox>(w, "tag_check_3")},
                     {"preview", child<QLabel>(w, "title_preview_label")},
                     {"content", child<QWidget>(w, "settings_content")}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts at step 4: one notch down gives 5, two up give 3, and two half
            // notches down give 4. The halves come in pairs, so no remainder is carried into the
            // next target.
            bar->setValue(4 * step);
            wheel_at(c.target, -120);
            EXPECT_EQ(bar->value(), 5 * step);
            wheel_at(c.target, 120);
            wheel_at(c.target, 120);
            EXPECT_EQ(bar->value(), 3 * step);
            // A fine wheel: two half notches make one step.
            wheel_at(c.target, -60);
            wheel_at(c.target, -60);
            EXPECT_EQ(bar->value(), 4 * step);
        }
        EXPECT_EQ(combo->currentIndex(), theme);  // the wheel never turns a combo
        click(w, "cancel_button");
    });
}

// The default size is centred in the work area: x = (1920 - 840) / 2 = 540 and y = (1040 - 720) /
// 2 = 160. A stored size larger than the screen is replaced by the default size, but its position
// 100,50 is kept. A size that fits is used as stored.
TEST_F(SettingsDialogTest, PlacementDefaultAndOversizedStoredGeometry) {
    struct Case {
        std::optional<std::string> stored;
        QSize size;
        QPoint pos;
    } cases[] = {
        {std::nullopt, QSize(840, 720), QPoint(540, 160)},
        {"2000x1500+100+50", QSize(840, 720), QPoint(100, 50)},
        {"700x500+300+200", QSize(700, 500), QPoint(300, 200)},
    };
    for (const auto& c : cases) {
        J geoms = J::object();
        if (c.stored) geoms["settings_ui"] = *c.stored;
        // Stored for every case, even as an empty object, because the Cancel that ended the case
        // before has saved its own geometry.
        store({{"WINDOW_GEOMETRIES", geoms}});
        QSize size;
        QPoint pos;
        run([&](QWidget* w) {
            size = w->size();
            pos = w->pos();
            click(w, "cancel_button");
        });
        EXPECT_EQ(size, c.size) << c.stored.value_or("default");
        EXPECT_EQ(pos, c.pos) << c.stored.value_or("default");
    }
}

TEST_F(SettingsDialogTest, WidgetClicksWhileOpenOnlyLiftTheWindow) {
    // Filled before the window opens, so the first poll already finds an event. The poll function
    // hands the queue over and leaves it empty, so each event is delivered once.
    std::vector<ReceiverEvent> queue = {ReceiverEvent{"widget_save_open", {}}};
    int toggles = 0, lifts = 0;
    set_widget_poll_context({[&] { return std::exchange(queue, {}); }, [&] { ++toggles; }, [&] { ++lifts; }});
    run([&](QWidget* w) {
        test::pump_until([&] { return lifts > 0; }, 1000);
        // Sent only after the first lift was seen. The final counts then show that the toggle
        // event calls its own handler and does not lift the window again.
        queue.push_back(ReceiverEvent{"widget_toggle_topmost", {}});
        test::pump_until([&] { return toggles > 0; }, 1000);
        click(w, "cancel_button");
    });
    // The handlers hold references to this test's locals, so they must be gone before it returns.
    clear_widget_poll_context();
    EXPECT_EQ(lifts, 1);
    EXPECT_EQ(toggles, 1);
}

}  // namespace
}  // namespace ludra
