// SPDX-License-Identifier: MIT
// The title confirmation window, driven through its own widgets: what it
// opens with, ticking tags, typing forbidden marks, Enter and Escape, the
// browser going away, its position, and page-widget clicks during the wait.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/title_confirm_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/text_contrast.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// Opens the title window through run(), acts on its widgets, and checks the returned name, the
// tags remembered for later and the stored position. A test writes its settings first, since they
// decide what the window opens with. run() hands the window to the lambda from inside the shown
// hook, and what needs a running event loop goes through later(). The call returns once the window
// is answered or closes itself, so lambdas may refer to a test's locals. Remembered tags, the
// seam, the screen size and the poll context belong to the whole process and are reset by the
// fixture.
class TitleConfirmTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    QWidget* window = nullptr;

    void SetUp() override {
        reset_dialog_test_seam();
        // The remembered tags outlive a window, and some tests here expect none, so what an
        // earlier test chose has to go.
        reset_last_selected_tags();
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QSize(1920, 1080)});
    }
    void TearDown() override {
        reset_dialog_test_seam();
        set_screen_metrics_override(std::nullopt);
        // The page-widget test registers lambdas over its own locals, which are gone once the test
        // ends.
        clear_widget_poll_context();
    }

    // Written as a file: some stored shapes (an empty TAG_ENABLED text) are
    // ones the settings dialog never writes but a file can hold.
    void settings(J extra) {
        // TITLE_CONFIRM is on here because the window does not open when it is off; a key in extra
        // can replace it. The whole file is rewritten, so nothing from an earlier case of a loop
        // remains in it.
        J s = {{"TITLE_CONFIRM", true}};
        for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
        test::write_text(settings_path(), s.dump());
    }

    // Runs the dialog; `drive` acts on the shown window like a user would.
    TitlePromptResult run(TitlePromptRequest req, std::function<void(QWidget*)> drive,
                          TitleConfirmDeps deps = {}) {
        // Fills in what the test left out: a living browser, which keeps the window open, and no
        // startup silence.
        if (!deps.browser_alive) deps.browser_alive = [] { return true; };
        if (!deps.in_startup_silence) deps.in_startup_silence = [] { return false; };
        // The drive runs inside the hook, so a click in it can answer the window before the event
        // loop has turned. Copying drive keeps it alive in the stored hook.
        set_dialog_shown_hook([&, drive](const std::string& name, QWidget* w) {
            if (name != "title_confirm") return;
            window = w;
            drive(w);
        });
        return confirm_title_prompt(req, deps);
    }

    template <class T>
    static T* child(QWidget* w, const QString& name) {
        T* c = w->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name.toStdString();
        return c;
    }
    static QLineEdit* entry(QWidget* w) { return child<QLineEdit>(w, QStringLiteral("title_entry")); }
    static void click(QWidget* w, const char* name) { child<QPushButton>(w, QString::fromLatin1(name))->click(); }
    // Box numbers follow TAG_LIST, starting at 0.
    static QCheckBox* box(QWidget* w, int i) { return w->findChild<QCheckBox*>(QStringLiteral("tag_check_%1").arg(i)); }
    // The timer belongs to the window, so fn does not run if the window is destroyed before.
    static void later(QWidget* w, int ms, std::function<void()> fn) { QTimer::singleShot(ms, w, std::move(fn)); }
};

// Four messages and no image counts unless given, so tests on other matters can pass the name
// alone.
TitlePromptRequest request(const std::string& name, std::optional<int> messages = 4, std::optional<int> captured = {},
                           std::optional<int> total = {}) {
    return TitlePromptRequest{name, messages, captured, total};
}

TEST_F(TitleConfirmTest, OffAnswersTheProposalWithoutAWindow) {
    update_settings(J{{"TITLE_CONFIRM", false}});
    bool shown = false;
    set_dialog_shown_hook([&](const std::string&, QWidget*) { shown = true; });
    auto r = confirm_title_prompt(request("Proposed"));
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.new_name, "Proposed");
    EXPECT_FALSE(shown);
    EXPECT_FALSE(get_last_selected_tags_formatted());
}

TEST_F(TitleConfirmTest, OpensWithTagsAtTheTailAndUntickingTakesOneOut) {
    // With no TAG_ENABLED both tags start ticked. The pattern turns A and B into 【A】 and 【B】,
    // joined after the name without a separator.
    settings({{"TAG_LIST", J::array({"A", "B"})}, {"TAG_PATTERN", "【{tag}】"}, {"TAG_POSITION", "tail"}});
    std::string opened, after_untick;
    auto r = run(request("2025_01_02_Project_Chat"), [&](QWidget* w) {
        opened = entry(w)->text().toStdString();
        // Toggles tag A off; the entry is rewritten during the click, so it can be read on the
        // next line.
        box(w, 0)->click();
        after_untick = entry(w)->text().toStdString();
        click(w, "ok_button");
    });
    EXPECT_EQ(opened, "2025_01_02_Project_Chat【A】【B】");
    EXPECT_EQ(after_untick, "2025_01_02_Project_Chat【B】");
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.new_name, "2025_01_02_Project_Chat【B】");
    // Two forms are kept: the tag with the pattern applied, "【B】", and the bare tag, "B".
    EXPECT_EQ(get_last_selected_tags_formatted().value_or(""), "【B】");
    EXPECT_EQ(get_last_selected_tags_raw().value_or(std::vector<std::string>{}), std::vector<std::string>{"B"});
}

TEST_F(TitleConfirmTest, TagsAtTheHeadAndHiddenTagsStillRemembered) {
    struct Case {
        const char* position;
        bool file_option;
        const char* opened;
    } cases[] = {
        {"head", true, "【A】【B】2025_01_02_Project_Chat"},
        {"tail", false, "2025_01_02_Project_Chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        settings({{"TAG_LIST", J::array({"A", "B"})}, {"TAG_PATTERN", "【{tag}】"}, {"TAG_POSITION", c.position},
                  {"TAG_APPLY_TO_FILENAME", c.file_option}, {"TAG_APPLY_TO_BODY_TITLE", false}});
        std::string opened;
        auto r = run(request("2025_01_02_Project_Chat"), [&](QWidget* w) {
            opened = entry(w)->text().toStdString();
            click(w, "ok_button");
        });
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(r.new_name, c.opened);
        // Also holds for the second case, where the option for the file name is off: the tags stay
        // out of the name but are remembered as ticked.
        EXPECT_EQ(get_last_selected_tags_formatted().value_or(""), "【A】【B】");
    }
}

TEST_F(TitleConfirmTest, EnabledTagVariantsDecideWhatIsTickedAtOpening) {
    // A list is taken literally, so an empty one ticks nothing, while an empty text counts as no
    // choice and ticks all three; a list with B ticks the second box alone.
    struct Case {
        const char* name;
        J enabled;
        std::vector<bool> ticked;
    } cases[] = {
        {"empty list", J::array(), {false, false, false}},
        {"empty text", J(""), {true, true, true}},
        {"one named", J::array({"B"}), {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings({{"TAG_LIST", J::array({"A", "B", "C"})}, {"TAG_ENABLED", c.enabled}});
        std::vector<bool> ticked;
        run(request("n"), [&](QWidget* w) {
            for (int i = 0; i < 3; ++i) ticked.push_back(box(w, i)->isChecked());
            click(w, "cancel_button");
        });
        EXPECT_EQ(ticked, c.ticked);
    }
}

TEST_F(TitleConfirmTest, SixtyTagsGiveFiftyBoxesInFiveColumns) {
    J tags = J::array();
    for (int i = 0; i < 60; ++i) tags.push_back("tag" + std::to_string(i));
    // tag55 has no box, as the boxes stop at tag49, and it is named before tag3 here; the title
    // still gets [tag3][tag55], in the order of TAG_LIST.
    settings({{"TAG_LIST", tags}, {"TAG_ENABLED", J::array({"tag55", "tag3"})}, {"TAG_PATTERN", "[{tag}]"},
              {"TAG_POSITION", "tail"}});
    int boxes = 0;
    QPoint p0, p9, p10, p49;
    std::string opened, after_all;
    run(request("n"), [&](QWidget* w) {
        boxes = w->findChildren<QCheckBox*>().size();
        p0 = box(w, 0)->pos();
        p9 = box(w, 9)->pos();
        p10 = box(w, 10)->pos();
        // Ten boxes fill a column, so box 49 sits in column 49 / 10 = 4 and row 49 % 10 = 9, level
        // with box 9.
        p49 = box(w, 49)->pos();
        opened = entry(w)->text().toStdString();
        child<QLabel>(w, QStringLiteral("clear_link"));
        click(w, "cancel_button");
    });
    EXPECT_EQ(boxes, 50);
    EXPECT_EQ(p0.x(), p9.x()) << "tags 0..9 fill the first column";
    EXPECT_GT(p9.y(), p0.y());
    EXPECT_GT(p10.x(), p0.x());
    EXPECT_EQ(p10.y(), p0.y()) << "tag 10 starts the second column";
    EXPECT_EQ(p49.y(), p9.y());
    EXPECT_EQ(opened, "n[tag3][tag55]") << "ticked tags beyond the boxes still count";
}

TEST_F(TitleConfirmTest, SelectAllAndClearAllFollowDisplayOrder) {
    settings({{"TAG_LIST", J::array({"A", "B", "C"})}, {"TAG_ENABLED", J::array({"C"})}, {"TAG_PATTERN", "[{tag}]"},
              {"TAG_POSITION", "head"}});
    std::string all, cleared;
    auto r = run(request("n"), [&](QWidget* w) {
        // The links are labels and have no click(), so a press and a release inside the label make
        // up the click. sendEvent() delivers at once, and the same pair serves both links.
        QMouseEvent press(QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, {2, 2}, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        auto* select_all = child<QLabel>(w, QStringLiteral("select_all_link"));
        QApplication::sendEvent(select_all, &press);
        QApplication::sendEvent(select_all, &release);
        all = entry(w)->text().toStdString();
        auto* clear = child<QLabel>(w, QStringLiteral("clear_link"));
        QApplication::sendEvent(clear, &press);
        QApplication::sendEvent(clear, &release);
        cleared = entry(w)->text().toStdString();
        click(w, "ok_button");
    });
    // C was ticked first, yet the tags come in list order.
    EXPECT_EQ(all, "[A][B][C]n");
    EXPECT_EQ(cleared, "n");
    EXPECT_EQ(r.new_name, "n");
    // With nothing ticked, OK leaves no remembered tags: an absent value, not an empty text.
    EXPECT_FALSE(get_last_selected_tags_formatted());
}

TEST_F(TitleConfirmTest, TypingAColonConvertsInPlaceAndShowsThePopup) {
    settings({});
    int cursor = -1;
    bool popup_shown = false, popup_gone = false;
    std::string text;
    auto r = run(request("ab"), [&](QWidget* w) {
        auto* e = entry(w);
        e->setFocus();
        // Between a and b, so that the test can tell conversion in place from appending: the
        // cursor goes from 1 to 2.
        e->setCursorPosition(1);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Colon, Qt::ShiftModifier, QStringLiteral(":"));
        QApplication::sendEvent(e, &key);
        text = e->text().toStdString();
        cursor = e->cursorPosition();
        auto* popup = w->findChild<QLabel*>(QStringLiteral("invalid_chars_popup"));
        popup_shown = popup && popup->isVisible();
        // 300 ms beyond the 2 s that the note stays. w and popup are copied because they are
        // locals of this lambda, which has returned by the time the timer fires.
        later(w, 2300, [&, w, popup] {
            popup_gone = popup && !popup->isVisible();
            click(w, "ok_button");
        });
    });
    EXPECT_EQ(text, "a：b");
    EXPECT_EQ(cursor, 2) << "the cursor stays after the typed character";
    EXPECT_TRUE(popup_shown);
    EXPECT_TRUE(popup_gone) << "the note closes 2 s after the last trigger";
    EXPECT_EQ(r.new_name, "a：b");
}

TEST_F(TitleConfirmTest, EnterAcceptsEscapeAndCloseCancel) {
    settings({});
    struct Case {
        const char* name;
        int key;  // 0: close the window
        bool accepted;
    } cases[] = {{"enter", Qt::Key_Return, true}, {"escape", Qt::Key_Escape, false}, {"close box", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleaning strips the blanks and dots in front and the underscores and blank behind,
        // leaving "name"; a cancelled window answers an empty name.
        auto r = run(request("  ..name__ "), [&](QWidget* w) {
            later(w, 10, [w, key = c.key] {
                if (key == 0) {
                    w->close();
                    return;
                }
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                // Sent to the entry, where the keyboard focus would be while typing, and not to
                // the window.
                QApplication::sendEvent(entry(w), &press);
            });
        });
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.new_name, c.accepted ? "name" : "");
        auto g = get_window_geometry("save_progress_popup");
        EXPECT_TRUE(g) << "answering stores the position";
    }
}

TEST_F(TitleConfirmTest, EntryReducedToBlanksAnswersTheCleanedProposal) {
    settings({});
    auto r = run(request("_proposal."), [&](QWidget* w) {
        // Three blanks clean down to nothing, so the proposal takes over, itself cleaned:
        // "_proposal." loses the underscore and the dot.
        entry(w)->setText(QStringLiteral("   "));
        click(w, "ok_button");
    });
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.new_name, "proposal");
}

TEST_F(TitleConfirmTest, ImageCountsShowInRedOnlyWhenShortOfImages) {
    settings({});
    // Read as captured of total: 3 of 5 is short and red, 5 of 5 is not red, and 0 of 0 shows no
    // image counts. Without a message count the whole row is missing, even with image counts
    // given.
    struct Case {
        std::optional<int> messages, captured, total;
        bool info_row, image_counts, red;
    } cases[] = {
        {4, 3, 5, true, true, true},
        {4, 5, 5, true, true, false},
        {4, 0, 0, true, false, false},
        {std::nullopt, 3, 5, false, false, false},
    };
    for (const auto& c : cases) {
        bool info = false, images = false, red = false;
        std::string message_text;
        run(request("n", c.messages, c.captured, c.total), [&](QWidget* w) {
            info = w->findChild<QWidget*>(QStringLiteral("info_row")) != nullptr;
            auto* n = w->findChild<QLabel*>(QStringLiteral("captured_images_label"));
            images = n != nullptr;
            red = n && n->styleSheet().contains(QStringLiteral("#cc0000"));
            if (auto* m = w->findChild<QLabel*>(QStringLiteral("message_count_label"))) message_text = m->text().toStdString();
            click(w, "cancel_button");
        });
        EXPECT_EQ(info, c.info_row);
        EXPECT_EQ(images, c.image_counts);
        EXPECT_EQ(red, c.red);
        if (c.info_row) {
            EXPECT_EQ(message_text, "Captured messages: 4");
        }
    }
}

// Every text of the window (the counts, the red count of missing images,
// the captions, the tags) reads at 4.5:1 or better where it is drawn, on
// each of the four themes.
TEST_F(TitleConfirmTest, EveryTextReadsOnEveryTheme) {
    for (const char* theme : {"flatly", "darkly", "cyborg", "superhero"}) {
        SCOPED_TRACE(theme);
        test::ScopedEnv chosen("LUDRA_TTK_THEME", theme);
        settings({{"TAG_LIST", J::array({"work", "Rust"})}});
        int checked = 0;
        // 3 of 5 images makes the red count appear, so its colour is measured too.
        run(request("Sorting algorithms", 24, 3, 5), [&](QWidget* w) {
            // The colours are measured 50 ms later from the event loop, so the window has had time
            // to be laid out and drawn.
            later(w, 50, [&, w] {
                for (QLabel* label : w->findChildren<QLabel*>()) {
                    if (label->text().trimmed().isEmpty() || !label->isVisible()) continue;
                    const auto d = test::drawn_text(w, label);
                    SCOPED_TRACE(label->objectName().toStdString() + " " + d.text.name().toStdString() + " on " +
                                 d.background.name().toStdString());
                    EXPECT_GE(d.ratio, 4.5);
                    ++checked;
                }
                click(w, "cancel_button");
            });
        });
        EXPECT_GE(checked, 4) << "the counts and the caption at least";
    }
}

TEST_F(TitleConfirmTest, BrowserGoingAwayCancelsWithinOneWatchPeriod) {
    settings({});
    bool alive = true;
    TitleConfirmDeps deps;
    deps.browser_alive = [&] { return alive; };
    QElapsedTimer clock;
    qint64 gone_at = 0;
    auto r = run(request("n"), [&](QWidget* w) {
        // Nothing is clicked: once the flag is false, the window's own watch has to end the call.
        later(w, 100, [&] {
            alive = false;
            gone_at = clock.elapsed();
        });
        // Starts before the event loop can fire the timer above, so gone_at is a valid reading.
        clock.start();
    }, deps);
    EXPECT_FALSE(r.accepted);
    EXPECT_LE(clock.elapsed() - gone_at, 800) << "checked every 300 ms (with room for a busy machine)";
}

TEST_F(TitleConfirmTest, OkWhileTheBrowserIsGoneCancels) {
    settings({});
    TitleConfirmDeps deps;
    deps.browser_alive = [] { return false; };
    deps.in_startup_silence = [] { return true; };  // the watch waits 800 ms: OK comes first
    auto r = run(request("n"), [&](QWidget* w) { click(w, "ok_button"); }, deps);
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(get_window_geometry("save_progress_popup")) << "no position stored on this path";
}

TEST_F(TitleConfirmTest, StoredPositionOfARemovedMonitorIsClampedBack) {
    settings({});
    // x is -1500, left of the one screen that SetUp() defines; the window must open at x = 0 and
    // keep y = 300, which is on the screen.
    set_window_geometry("save_progress_popup", "560x300+-1500+300");
    QPoint pos;
    QSize size;
    run(request("n"), [&](QWidget* w) {
        pos = w->pos();
        size = w->size();
        click(w, "cancel_button");
    });
    EXPECT_EQ(pos, QPoint(0, 300));
    EXPECT_GE(size.width(), 560);
}

TEST_F(TitleConfirmTest, PageWidgetClicksDuringTheWait) {
    settings({});
    apply_setting("DIALOG_TOPMOST", J(true));
    std::vector<std::vector<ReceiverEvent>> batches;
    auto make = [](const char* name) {
        ReceiverEvent e;
        e.event = name;
        return e;
    };
    batches.push_back({make("widget_toggle_topmost")});
    batches.push_back({make("widget_save_open")});
    int lifts = 0, toggles = 0;
    std::size_t drained = 0;
    WidgetPollContext ctx;
    // One batch for each look, then empty ones. drained moves on before the events are acted on,
    // which is why the drive also waits for the lift.
    ctx.drain = [&] {
        if (drained >= batches.size()) return std::vector<ReceiverEvent>{};
        return batches[drained++];
    };
    ctx.toggle_topmost = [&] {
        ++toggles;
        // The handler changes both the stored setting and the open windows; the test checks each.
        apply_setting("DIALOG_TOPMOST", J(false));
        apply_topmost_to_all(false);
    };
    ctx.lift_all = [&] { ++lifts; };
    set_widget_poll_context(ctx);
    bool topmost_after_toggle = true;
    auto r = run(request("n"), [&](QWidget* w) {
        // The drive is inside the hook, so it must run the event loop itself for the polls to
        // happen; it gives up after 3 s.
        test::pump_until([&] { return drained == batches.size() && lifts == 1; }, 3000);
        topmost_after_toggle = window_is_topmost(w);
        click(w, "ok_button");
    });
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(lifts, 1) << "a save click only brings the dialog to the front";
    EXPECT_FALSE(topmost_after_toggle);
    EXPECT_EQ(setting_bool("DIALOG_TOPMOST"), std::optional<bool>(false));
}

TEST_F(TitleConfirmTest, LanguageChangeRelabelsTheTagCaption) {
    settings({{"TAG_LIST", J::array({"A"})}});
    std::string before, after;
    run(request("n"), [&](QWidget* w) {
        auto* caption = child<QLabel>(w, QStringLiteral("tags_caption"));
        before = caption->text().toStdString();
        set_lang_override("ja");
        get_lang();  // listeners hear the change when the language is next read
        after = caption->text().toStdString();
        // TearDown() does not reset the language, so the test puts English back while the window
        // is still open.
        set_lang_override("en");
        get_lang();
        click(w, "cancel_button");
    });
    EXPECT_EQ(before, "Select tags to apply");
    EXPECT_EQ(after, "付けるタグを選択");
}

TEST_F(TitleConfirmTest, EnvironmentSeamAnswersOnlyInTestMode) {
    settings({});
    // The text after "ok:" has a colon of its own and must come through whole; it is then
    // converted like a typed one, which gives "Typed： name".
    test::ScopedEnv answer("LUDRA_TEST_DIALOG_AUTOANSWER", std::string("title_confirm=ok:Typed: name"));
    test::ScopedEnv delay("LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS", std::string("20"));
    {
        test::ScopedEnv mode("LUDRA_TEST_MODE", std::string("1"));
        auto r = confirm_title_prompt(request("n"), {[] { return true; }, [] { return false; }});
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.new_name, "Typed： name");
    }
    {
        // nullopt takes the variable away, so test mode is off while the answer set above is still
        // there.
        test::ScopedEnv mode("LUDRA_TEST_MODE", std::nullopt);
        EXPECT_FALSE(take_dialog_answer("title_confirm")) << "a normal installation ignores the variable";
    }
}

}  // namespace
}  // namespace ludra
