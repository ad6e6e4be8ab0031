// SPDX-License-Identifier: MIT
// The recovery window on real buffer files, driven through its own buttons
// and check boxes: save two of three, discard with and without the
// confirmation, Later and the close control, and what each row shows.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/dialogs/recovery_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/text_contrast.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Drives the recovery window over buffer files in a temporary folder and checks the outcome twice:
// in the counts the call returns and in the files left on disk. A test first leaves logs behind
// with orphan(), then calls run(), whose hook hands the shown window to the test's lambda; run()
// comes back after the window has been answered. The seam, the language, the screen size, the
// message box observer and the recovery UI hold for the whole process, so SetUp() installs them
// and TearDown() puts them back.
class RecoveryDialogTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    std::vector<std::string> boxes_seen;

    void SetUp() override {
        reset_dialog_test_seam();
        register_shared_translations();
        set_lang_override("en");
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QSize(1920, 1080)});
        install_toolkit_message_boxes();
        install_recovery_ui();
        // Works on a copy of the installed UI and writes it back, so install_recovery_ui() has to
        // run first; the availability answer is the one part replaced.
        RecoveryUi ui = recovery_ui();
        ui.available = [] { return true; };  // offscreen windows are real enough here
        set_recovery_ui(ui);
        // The observer holds a pointer to this fixture, so TearDown() has to unset it before the
        // fixture is destroyed.
        set_message_box_observer([this](const std::string& kind, const std::string& title, const std::string& text) {
            boxes_seen.push_back(kind + "|" + title + "|" + text);
        });
        // The output format is md alone, which matches the single renderer that run() supplies.
        test::write_text(settings_path(), J{{"CRASH_BUFFER_ENABLED", true}, {"OUTPUT_FORMAT", J::array({"md"})}}.dump());
    }
    void TearDown() override {
        reset_dialog_test_seam();
        set_message_box_observer(nullptr);
        set_recovery_ui({});
        set_screen_metrics_override(std::nullopt);
        set_lang_override(std::nullopt);
    }

    fs::path buffer_dir() const { return env.local_app_data() / "Claude_Ludra" / "buffer"; }
    // Nothing in the fixture creates this folder, so its absence shows that no log was saved.
    fs::path saves() const { return env.root() / "saves"; }

    // Leaves one log as an earlier session would: the manager is local and gone on return, while
    // its file stays. The user message carries the text that the row shows as its preview.
    fs::path orphan(const std::string& id, const std::string& title, const std::string& first) {
        BufferManager m("claude", buffer_dir(), true, std::nullopt, std::nullopt);
        auto h = m.open(id, {title, "https://claude.ai/chat/" + id});
        MessageList msgs(2);
        msgs[0].role = "user";
        msgs[0].text = first;
        msgs[1].role = "assistant";
        msgs[1].text = "answer to " + first;
        // EXPECT and not ASSERT, because a fatal assertion needs a void function and this one
        // returns a path.
        EXPECT_TRUE(m.write_batch(&*h, msgs, "1"));
        return h->path;
    }

    // Opens the window and blocks until it is answered, so lambdas may capture a test's locals by
    // reference. The hook must be set before the recovery call, since the window is shown inside
    // that call. on_demand picks the entry point; both get the same save function.
    RecoveryCounts run(std::function<void(QWidget*)> drive, bool on_demand = false) {
        set_dialog_shown_hook([drive](const std::string& name, QWidget* w) {
            // The drive runs from the event loop 50 ms later and not inside the hook, so the
            // window has been shown by then. The timer belongs to the window and is dropped if the
            // window is destroyed first.
            if (name == "recovery") QTimer::singleShot(50, w, [w, drive] { drive(w); });
        });
        RecoveryRenderers r;
        r.md = [](const RenderArgs& a) { return "# " + a.title + "\n"; };
        auto save = make_recovery_save_fn(saves(), r, nullptr, nullptr);
        return on_demand ? run_recovery_now("Claude", nullptr, save, nullptr)
                         : run_startup_recovery("Claude", nullptr, save, nullptr);
    }

    template <class T>
    static T* child(QWidget* w, const QString& name) {
        T* c = w->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name.toStdString();
        return c;
    }
    // click() runs the connected handlers before it returns, so a test can check the outcome on
    // the next line.
    static void click(QWidget* w, const char* name) { child<QPushButton>(w, QString::fromLatin1(name))->click(); }
    static QCheckBox* box(QWidget* w, int i) { return child<QCheckBox>(w, QStringLiteral("row_check_%1").arg(i)); }
    std::size_t files_left() const {
        std::size_t n = 0;
        // The comparison adds 1 for a .jsonl file and 0 for anything else. The iterator throws if
        // the folder does not exist, so a log must have been written first.
        for (const auto& e : fs::directory_iterator(buffer_dir())) n += e.path().extension() == ".jsonl";
        return n;
    }
};

TEST_F(RecoveryDialogTest, SaveSelectedSavesTheCheckedAndKeepsTheRest) {
    orphan("aaa", "First chat", "one");
    orphan("bbb", "Second chat", "two");
    orphan("ccc", "Third chat", "three");
    QString title;
    QSize min;
    auto counts = run([&](QWidget* w) {
        title = w->windowTitle();
        min = w->minimumSize();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(box(w, i)->isChecked()) << "checked at first";
        box(w, 1)->setChecked(false);
        click(w, "save_selected_button");
    });
    EXPECT_TRUE(title.endsWith(QStringLiteral("Auto Recovery"))) << title.toStdString();
    EXPECT_EQ(min, QSize(640, 480));
    // Three logs with the middle row unticked: rows 0 and 2 are saved and their files go, row 1 is
    // deferred and its file stays.
    EXPECT_EQ(counts.saved, 2);
    EXPECT_EQ(counts.deferred, 1);
    EXPECT_EQ(files_left(), 1u);
    std::size_t saved = 0;
    for (const auto& e : fs::recursive_directory_iterator(saves())) saved += e.is_regular_file();
    EXPECT_EQ(saved, 2u);
    EXPECT_TRUE(get_window_geometry("recovery_dialog")) << "position and size remembered";
}

TEST_F(RecoveryDialogTest, DiscardNeedsACheckedRowAndAConfirmation) {
    orphan("aaa", "First chat", "one");
    orphan("bbb", "Second chat", "two");
    // ASSERT_EQ inside the lambda leaves the lambda and not the test, so steps reaching 1 shows
    // that the drive got to its last line.
    int steps = 0;
    auto counts = run([&](QWidget* w) {
        click(w, "clear_all_button");
        click(w, "discard_selected_button");  // nothing checked: nothing happens
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(boxes_seen.empty());
        click(w, "select_all_button");
        EXPECT_TRUE(box(w, 0)->isChecked() && box(w, 1)->isChecked());
        box(w, 0)->setChecked(false);
        // Set before the click, because the box is asked and answered while click() is still
        // running.
        set_next_message_box_answer(false);
        click(w, "discard_selected_button");  // "No": the window stays
        EXPECT_TRUE(w->isVisible());
        ASSERT_EQ(boxes_seen.size(), 1u);
        // The number counts ticked rows: two logs are listed and one is ticked.
        EXPECT_EQ(boxes_seen[0], "question|Confirm discard|Permanently delete 1 log(s)? This cannot be undone.");
        set_next_message_box_answer(true);
        click(w, "discard_selected_button");
        ++steps;
    });
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(counts.discarded, 1);
    EXPECT_EQ(counts.deferred, 1);
    EXPECT_EQ(files_left(), 1u);
    EXPECT_FALSE(fs::exists(saves()));
}

TEST_F(RecoveryDialogTest, LaterAndTheCloseControlKeepEverything) {
    orphan("aaa", "First chat", "one");
    orphan("bbb", "Second chat", "two");
    // Both passes use the same two files, so the second one also relies on the first having kept
    // them.
    for (bool close_control : {false, true}) {
        SCOPED_TRACE(close_control ? "close control" : "Later");
        auto counts = run([&](QWidget* w) {
            if (close_control) w->close();
            else click(w, "later_button");
        });
        EXPECT_EQ(counts.deferred, 2);
        EXPECT_EQ(counts.saved + counts.discarded, 0);
        EXPECT_EQ(files_left(), 2u);
    }
}

TEST_F(RecoveryDialogTest, RowsShowBoldTitlesPreviewsAndMetaLines) {
    orphan("aaa", "First chat", std::string(120, 'q'));
    BufferManager m("claude", buffer_dir(), true, std::nullopt, std::nullopt);
    auto pending = m.open(std::nullopt);
    // A log with no user message and no title, which brings out both fallback texts: "(untitled)"
    // and "(no preview available)".
    MessageList only_assistant(1);
    only_assistant[0].role = "assistant";
    only_assistant[0].text = "no question here";
    ASSERT_TRUE(m.write_batch(&*pending, only_assistant, "1"));
    fs::path shot = env.root() / "recovery_dialog.png";
    run(
        [&](QWidget* w) {
            // Rows come oldest first: the titled file, then the pending one.
            auto* t0 = child<QLabel>(w, "row_title_0");
            EXPECT_EQ(t0->text().toStdString(), "First chat");
            EXPECT_TRUE(t0->font().bold());
            EXPECT_EQ(t0->font().pointSize(), 10);
            EXPECT_EQ(child<QLabel>(w, "row_title_1")->text().toStdString(), "(untitled)");
            auto* p0 = child<QLabel>(w, "row_preview_0");
            // The question has 120 characters; the preview keeps 100 and ends with an ellipsis.
            EXPECT_EQ(p0->text().toStdString(), std::string(100, 'q') + "\u2026");
            EXPECT_NE(p0->styleSheet().indexOf("#444444"), -1) << "dark grey on the light theme";
            auto* p1 = child<QLabel>(w, "row_preview_1");
            EXPECT_EQ(p1->text().toStdString(), "(no preview available)");
            auto* meta = child<QLabel>(w, "row_meta_1");
            EXPECT_NE(meta->text().toStdString().find("Messages: 1"), std::string::npos) << meta->text().toStdString();
            EXPECT_EQ(meta->font().pointSize(), 8);
            EXPECT_EQ(child<QLabel>(w, "description_label")->text().toStdString(),
                      "Unsaved logs were found from a previous session. Select the ones to save or discard.");
            // Buttons: Save selected at the right edge, then Discard selected, then Later.
            auto x = [&](const char* n) { return child<QPushButton>(w, QString::fromLatin1(n))->geometry().x(); };
            // geometry() is relative to the parent, so these comparisons need the buttons to share
            // a parent widget.
            EXPECT_GT(x("save_selected_button"), x("discard_selected_button"));
            EXPECT_GT(x("discard_selected_button"), x("later_button"));
            EXPECT_LT(x("clear_all_button"), x("later_button"));
            w->grab().save(QString::fromStdString(shot.string()));
            click(w, "later_button");
        },
        true);
    EXPECT_TRUE(fs::exists(shot));
    if (auto dir = std::getenv("LUDRA_SCREENSHOT_DIR")) fs::copy_file(shot, fs::path(dir) / "recovery_dialog.png",
                                                                      fs::copy_options::overwrite_existing);
}

// Every text of the window reads at 4.5:1 or better where it is drawn, on
// each of the four themes: titles, previews, the grey "no preview" line, the
// meta lines and the description.
TEST_F(RecoveryDialogTest, EveryTextReadsOnEveryTheme) {
    orphan("aaa", "First chat", "What is the capital of France?");
    BufferManager m("claude", buffer_dir(), true, std::nullopt, std::nullopt);
    auto pending = m.open(std::nullopt);
    MessageList only_assistant(1);
    only_assistant[0].role = "assistant";
    only_assistant[0].text = "no question here";
    ASSERT_TRUE(m.write_batch(&*pending, only_assistant, "1"));
    for (const char* theme : {"flatly", "darkly", "cyborg", "superhero"}) {
        SCOPED_TRACE(theme);
        // Must be in place before run(), which builds the window; it ends with the loop pass.
        test::ScopedEnv chosen("LUDRA_TTK_THEME", theme);
        // Counted so that a window without readable labels cannot pass by skipping the loop.
        int checked = 0;
        run(
            [&](QWidget* w) {
                for (QLabel* label : w->findChildren<QLabel*>()) {
                    // Labels that are empty or not visible draw nothing that could be measured.
                    if (label->text().trimmed().isEmpty() || !label->isVisible()) continue;
                    const auto d = test::drawn_text(w, label);
                    SCOPED_TRACE(label->objectName().toStdString() + " " + d.text.name().toStdString() + " on " +
                                 d.background.name().toStdString());
                    EXPECT_GE(d.ratio, 4.5);
                    // With a ratio of 4.5 the drawn pixels must reach at least 4.05.
                    EXPECT_GE(d.drawn_ratio, 0.9 * d.ratio) << "the text is drawn in that colour";
                    ++checked;
                }
                if (auto dir = std::getenv("LUDRA_SCREENSHOT_DIR"))
                    w->grab().save(QString::fromStdString(std::string(dir) + "/recovery_dialog_" + theme + ".png"));
                click(w, "later_button");
            },
            true);
        EXPECT_GE(checked, 7) << "description, and title, preview and meta line of two rows";
    }
}

TEST_F(RecoveryDialogTest, TestSeamAnswersThroughTheButtons) {
    orphan("aaa", "First chat", "one");
    orphan("bbb", "Second chat", "two");
    set_next_dialog_answer("recovery", DialogAnswer{"ok", std::string("1"), 30});
    // The drive does nothing; the prepared answer closes the window. One of the two logs is saved,
    // so the second call finds one.
    auto counts = run([](QWidget*) {});
    EXPECT_EQ(counts.saved, 1);
    EXPECT_EQ(counts.deferred, 1);
    set_next_dialog_answer("recovery", DialogAnswer{"cancel", std::nullopt, 30});
    counts = run([](QWidget*) {});
    EXPECT_EQ(counts.deferred, 1);
    EXPECT_EQ(files_left(), 1u);
}

}  // namespace
}  // namespace ludra
