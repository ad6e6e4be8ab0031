// SPDX-License-Identifier: MIT
// The realtime and scroll capture windows, offscreen, with scripted polls:
// count line, preview, Save's state and colour, fitting a long preview
// without widening the window, the three ways out, failing callbacks, and the
// scroll window's distinct count.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/realtime_dialog.hpp"
#include "core/dialogs/scroll_snap_dialog.hpp"
#include "core/base/text_util.hpp"
#include "core/i18n/i18n.hpp"
#include "core/ui_helpers/window_geometry.hpp"
#include "tests/support/qt_test_env.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/text_contrast.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>
#include <utility>

namespace ludra {
namespace {

// Short intervals keep a scripted run brief. The flag is the crash buffer's, on here, so a test
// that wants the warning line turns it off in its own copy.
const RealtimeWindowOptions kFastRealtime{true, 10, 40};
const ScrollSnapWindowOptions kFastScroll{10, 40, 40};

// Finds a child by object name and type. A null window, an unknown name or a child of another type
// all give null, so a caller that isn't sure the widget exists has to check.
template <class T>
T* child(QWidget* window, const char* name) {
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// A missing label gives a marker text, so a comparison fails with a readable message instead of a
// crash on a null pointer.
QString label_text(QWidget* window, const char* name) {
    auto* l = child<QLabel>(window, name);
    return l ? l->text() : QStringLiteral("<missing>");
}

// Pixels of the button drawn in (nearly) pure white.
int white_pixels(QPushButton* button) {
    // Grabbing renders the button as the style draws it, so this measures the visible colour and
    // not what the palette claims.
    QImage img = button->grab().toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            QColor c = img.pixelColor(x, y);
            // The limit of 245 lets near-white through, while the blended edges of letters on a
            // coloured button mostly fall below it and don't count.
            if (c.red() > 245 && c.green() > 245 && c.blue() > 245) ++n;
        }
    return n;
}

// With LUDRA_TEST_SCREENSHOTS=<folder>, the window as drawn, for a look.
void maybe_screenshot(QWidget* window, const char* name) {
    // Without the variable nothing is drawn or saved. The folder must exist already, since saving
    // an image doesn't create it.
    if (auto dir = get_env("LUDRA_TEST_SCREENSHOTS"))
        window->grab().save(QString::fromStdString(*dir + "/" + name + ".png"));
}

// The dialog calls block until their window ends, so a test can act only from inside: through the
// shown hook, the scripted callbacks or a timer. The hook stores the window's name and pointer,
// and the scripts read that pointer while the dialog runs.
class CaptureDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_dialog_test_seam();
        set_lang_override("en");
        // A fixed screen, with 40 pixels less height available than the full screen, keeps window
        // sizes independent of the machine running the tests.
        set_screen_metrics_override(ScreenMetrics{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QSize(1920, 1080)});
        set_dialog_shown_hook([this](const std::string& name, QWidget* w) {
            shown_name = name;
            window = w;
        });
    }
    // The hook captures the fixture, so it must not stay installed once the fixture is gone.
    void TearDown() override {
        reset_dialog_test_seam();
        set_screen_metrics_override(std::nullopt);
    }

    // Runs the realtime window; the poll answers `script` in turn (the last
    // entry repeats); once the last entry has been shown, `then` runs on the
    // window and must end it.
    std::optional<bool> run_realtime(std::vector<std::function<RealtimeProgress()>> script,
                                     std::function<void(QWidget*)> then,
                                     RealtimeWindowOptions options = kFastRealtime) {
        // The counter and the flag are captured by reference, which holds because the call below
        // returns only after the window has ended.
        std::size_t polls = 0;
        bool acted = false;
        auto poll = [&] {
            // Counted before the script entry runs, so an entry that throws is still used up and
            // the next poll moves on to the one after it.
            const std::size_t i = polls++;
            // With three entries this first holds at the third poll, where i is 2. The flag keeps
            // the repeats of the last entry from queuing the action again.
            if (i + 1 >= script.size() && !acted) {
                acted = true;
                // Queued instead of called, because at this point the last answer hasn't been
                // returned yet and the labels would still show the one before it.
                QTimer::singleShot(0, [&] { then(window); });
            }
            return script[std::min(i, script.size() - 1)]();
        };
        return show_realtime_dialog(poll, options);
    }

    // Captures by copy, so the entry keeps its own text after the caller's arguments are gone.
    static std::function<RealtimeProgress()> answer(int count, std::string role = "", std::string text = "") {
        return [=] { return RealtimeProgress{count, role, text}; };
    }

    test::TempAppEnv env;
    std::string shown_name;
    // Set by the shown hook and not cleared afterwards, so it may be used only while the dialog is
    // running.
    QWidget* window = nullptr;
};

TEST_F(CaptureDialogsTest, RealtimeShowsCountAndPreviewAndEnablesSaveInWhite) {
    for (const char* theme : {"flatly", "darkly", "cyborg", "superhero"}) {
        SCOPED_TRACE(theme);
        // The theme has to be in the environment before the window is built, hence one window for
        // each theme.
        test::ScopedEnv chosen("LUDRA_TTK_THEME", theme);
        QSize size_at_start;
        int white_now = 0, white_later = 0;
        auto result = run_realtime(
            {[&] {
                 // Taken at the first poll, before any answer is shown, so the later comparison
                 // proves that filling in the count and the preview doesn't resize the window.
                 size_at_start = window->size();
                 return RealtimeProgress{0, "", ""};
             },
             answer(3, "user", "Hello")},
            [&](QWidget* w) {
                EXPECT_EQ(shown_name, "realtime");
                EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral("Realtime Capture"))) << w->windowTitle().toStdString();
                EXPECT_EQ(label_text(w, "count_label"), QStringLiteral("Captured: 3 messages"));
                EXPECT_EQ(label_text(w, "preview_label"), QStringLiteral("You: Hello (awaiting response)"));
                auto* save = child<QPushButton>(w, "save_button");
                ASSERT_TRUE(save);
                EXPECT_TRUE(save->isEnabled());
                white_now = white_pixels(save);
                EXPECT_EQ(w->size(), size_at_start);
                maybe_screenshot(w, (std::string("realtime_") + theme).c_str());
                // Still white after the theme's late passes (250 and 1000 ms).
                QTimer::singleShot(1200, [&, save] {
                    // The button's pointer is captured by copy because the enclosing callback has
                    // returned by now. The counters are the test's own locals and still alive, as
                    // the dialog is still running.
                    white_later = white_pixels(save);
                    save->click();
                });
            });
        EXPECT_EQ(result, std::optional<bool>(true));
        // Both counts start at 0, so a check that never ran would fail here too.
        EXPECT_GT(white_now, 20) << "Save's text is white once enabled";
        EXPECT_GT(white_later, 20);
    }
}

TEST_F(CaptureDialogsTest, RealtimePreviewByRole) {
    struct Row {
        const char* role;
        const char* text;
        const char* shown;
    };
    // A user's text is trimmed and marked as awaiting a response, an assistant's gets its prefix
    // alone, and any other role, even an empty one, shows the bare text.
    const Row rows[] = {
        {"assistant", "Sure, here it is", "AI: Sure, here it is"},
        {"user", "  spaced  ", "You: spaced (awaiting response)"},
        {"tool", "ran a search", "ran a search"},
        {"", "no role", "no role"},
    };
    for (const auto& r : rows) {
        auto line = realtime_preview_line(RealtimeProgress{1, r.role, r.text});
        ASSERT_TRUE(line) << r.role;
        EXPECT_EQ(line->toStdString(), r.shown);
    }
    // Blank text gives no line at all, which is different from an empty line: the window then
    // keeps the preview it has.
    EXPECT_FALSE(realtime_preview_line(RealtimeProgress{4, "assistant", "   "}));
}

TEST_F(CaptureDialogsTest, RealtimeWithNothingCapturedKeepsSaveDisabledAndCancelAnswersFalse) {
    // With a single entry the action is queued at the very first poll, and that entry goes on
    // repeating until the window ends.
    auto result = run_realtime({answer(0)}, [](QWidget* w) {
        EXPECT_EQ(label_text(w, "count_label"), QStringLiteral("Captured: 0 messages"));
        auto* save = child<QPushButton>(w, "save_button");
        ASSERT_TRUE(save);
        EXPECT_FALSE(save->isEnabled());
        // A click on a disabled button is ignored by Qt. If it did get through, the window would
        // end with true and the result below would differ.
        save->click();  // does nothing
        child<QPushButton>(w, "cancel_button")->click();
    });
    EXPECT_EQ(result, std::optional<bool>(false));
}

// The capture moved to another conversation (the poll answers 0 again):
// the old chat's preview goes and Save is off until the new chat has a message.
TEST_F(CaptureDialogsTest, RealtimeBackToNothingClearsThePreviewAndDisablesSave) {
    // Looks the button up at each call, because the window doesn't exist yet when this is defined.
    auto save_enabled = [&] { return child<QPushButton>(window, "save_button")->isEnabled(); };
    // Each entry runs before its own answer is shown, so its checks look at what the previous
    // answer left on the window: the second entry sees the count of 3's preview, the third sees
    // the cleared state.
    auto result = run_realtime(
        {answer(3, "user", "Hello"),
         [&] {
             EXPECT_TRUE(save_enabled());
             EXPECT_EQ(label_text(window, "preview_label"), QStringLiteral("You: Hello (awaiting response)"));
             return RealtimeProgress{0, "", ""};
         },
         [&] {
             EXPECT_EQ(label_text(window, "count_label"), QStringLiteral("Captured: 0 messages"));
             // Trimmed, so a label holding just blanks passes as cleared as well.
             EXPECT_EQ(label_text(window, "preview_label").trimmed(), QString());
             EXPECT_FALSE(save_enabled());
             return RealtimeProgress{2, "assistant", "New chat's answer"};
         }},
        [&](QWidget* w) {
            EXPECT_EQ(label_text(w, "count_label"), QStringLiteral("Captured: 2 messages"));
            EXPECT_EQ(label_text(w, "preview_label"), QStringLiteral("AI: New chat's answer"));
            ASSERT_TRUE(save_enabled());
            child<QPushButton>(w, "save_button")->click();
        });
    EXPECT_EQ(result, std::optional<bool>(true));
}

// Every text of both windows reads at 4.5:1 or better where it is drawn, on
// each of the four themes (count, preview, the warning, the instructions).
TEST_F(CaptureDialogsTest, EveryTextReadsOnEveryTheme) {
    for (const char* theme : {"flatly", "darkly", "cyborg", "superhero"}) {
        SCOPED_TRACE(theme);
        test::ScopedEnv chosen("LUDRA_TTK_THEME", theme);
        // Installed again for each theme, because the scroll half below replaces it with a hook
        // that doesn't store the window.
        set_dialog_shown_hook([this](const std::string& name, QWidget* w) {
            shown_name = name;
            window = w;
        });
        auto check_all = [&](QWidget* w) {
            // The number of labels checked is returned and compared, since a loop that found no
            // visible label would otherwise pass without testing anything.
            int checked = 0;
            for (QLabel* label : w->findChildren<QLabel*>()) {
                if (label->text().trimmed().isEmpty() || !label->isVisible()) continue;
                // Two ratios are compared: that of the text and background colours, and that of
                // the pixels really drawn. With a colour ratio of 5.0 the drawn one must reach
                // 4.5, which catches a text painted paler than its colour says.
                const auto d = test::drawn_text(w, label);
                SCOPED_TRACE(label->objectName().toStdString() + " " + d.text.name().toStdString() + " on " +
                             d.background.name().toStdString());
                EXPECT_GE(d.ratio, 4.5);
                EXPECT_GE(d.drawn_ratio, 0.9 * d.ratio) << "the text is drawn in that colour";
                ++checked;
            }
            return checked;
        };
        RealtimeWindowOptions options = kFastRealtime;
        options.crash_buffer_enabled = false;  // the warning line too
        int realtime_labels = 0;
        run_realtime({answer(2, "assistant", "An answer to read")},
                     [&](QWidget* w) {
                         realtime_labels = check_all(w);
                         maybe_screenshot(w, (std::string("realtime_contrast_") + theme).c_str());
                         child<QPushButton>(w, "cancel_button")->click();
                     },
                     options);
        EXPECT_EQ(realtime_labels, 4) << "instructions, count, preview, warning";

        int scroll_labels = 0;
        // Handed out once: the exchange in the collect callback leaves nothing behind, so later
        // collections report no new screen.
        std::optional<MessageList> screen = MessageList{MessageRecord{.role = "user", .text = "A"}};
        set_dialog_shown_hook([&](const std::string&, QWidget* w) {
            // No script drives this window, so a timer does. The delay leaves room for the single
            // message to arrive first, and the window as context cancels the timer if the window
            // goes earlier.
            QTimer::singleShot(300, w, [&, w] {
                scroll_labels = check_all(w);
                child<QPushButton>(w, "cancel_button")->click();
            });
        });
        show_scroll_snap_dialog([] {}, [&] { return std::exchange(screen, std::nullopt); }, kFastScroll);
        EXPECT_EQ(scroll_labels, 2) << "instructions, count";
    }
}

TEST_F(CaptureDialogsTest, RealtimeCloseBoxAnswersNothing) {
    // The third way out: Save answers true, Cancel false, and closing leaves the optional empty,
    // so a caller must not read an empty answer as false.
    auto result = run_realtime({answer(5, "assistant", "x")}, [](QWidget* w) { w->close(); });
    EXPECT_FALSE(result.has_value()) << "the close box is not Cancel: the buffer stays for recovery";
}

TEST_F(CaptureDialogsTest, RealtimeLongPreviewIsCutAndNeverWidensTheWindow) {
    // One unbroken run of a wide letter gives a word wrap no place to break, so the line must be
    // cut or the window would have to grow.
    const std::string long_text(600, 'W');
    QSize before;
    // Three answers in turn: a short text, the long one, then an empty one with a higher count.
    // The preview read at the end is therefore still the second answer's, while the count is the
    // third's.
    auto result = run_realtime({[&] {
                                    before = window->size();
                                    return RealtimeProgress{1, "assistant", "short"};
                                },
                                answer(2, "assistant", long_text + "\nsecond line"), answer(3, "user", "")},
                               [&](QWidget* w) {
                                   const QString shown = label_text(w, "preview_label");
                                   EXPECT_TRUE(shown.startsWith(QStringLiteral("AI: WWW")));
                                   EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
                                   EXPECT_LT(shown.size(), 200);
                                   auto* preview = child<QLabel>(w, "preview_label");
                                   // Measured in the label's own font, so the cut text really fits
                                   // the space it has, ellipsis included.
                                   EXPECT_LE(preview->fontMetrics().horizontalAdvance(shown), preview->width());
                                   EXPECT_EQ(w->size(), before);
                                   EXPECT_EQ(label_text(w, "count_label"), QStringLiteral("Captured: 3 messages"))
                                       << "an empty newest text leaves the preview, not the count";
                                   child<QPushButton>(w, "save_button")->click();
                               });
    EXPECT_EQ(result, std::optional<bool>(true));
}

TEST_F(CaptureDialogsTest, FittingTable) {
    QFont font;
    font.setPointSize(10);
    QFontMetrics fm(font);
    const QString e = QStringLiteral("\u2026");
    EXPECT_EQ(fit_line_to_width(QStringLiteral("abc"), fm, 1000), QStringLiteral("abc"));
    // Even with no room at all the ellipsis remains, so here the result is wider than the width
    // asked for.
    EXPECT_EQ(fit_line_to_width(QStringLiteral("abc"), fm, 0), e) << "not even one character fits";
    // 130 characters without a space, so the cut has to work by character and not by word.
    const QString line = QStringLiteral("日本語の長い行が続きます。") .repeated(10);
    for (int width : {40, 90, 200, 333}) {
        const QString cut = fit_line_to_width(line, fm, width);
        ASSERT_TRUE(cut.endsWith(e)) << width;
        EXPECT_LE(fm.horizontalAdvance(cut), width) << width;
        // The longest such beginning: one more character would not fit.
        const QString longer = line.left(cut.size()) + e;
        // The cut's length includes the ellipsis: three kept characters make a size of 4, so
        // taking that many from the line gives one character more than was kept.
        EXPECT_GT(fm.horizontalAdvance(longer), width) << width;
    }
}

TEST_F(CaptureDialogsTest, RealtimeFailingPollsAreSkippedAndPollingGoesOn) {
    // The return type is spelled out because a lambda that just throws would be deduced as void
    // and wouldn't fit the script's type.
    auto result = run_realtime({[]() -> RealtimeProgress { throw std::runtime_error("bridge gone"); },
                                []() -> RealtimeProgress { throw std::runtime_error("bridge gone"); },
                                answer(7, "assistant", "back")},
                               [](QWidget* w) {
                                   // Reaching the third entry shows that an exception in the
                                   // callback neither ends the window nor stops the timer.
                                   EXPECT_EQ(label_text(w, "count_label"), QStringLiteral("Captured: 7 messages"));
                                   child<QPushButton>(w, "save_button")->click();
                               });
    EXPECT_EQ(result, std::optional<bool>(true));
}

TEST_F(CaptureDialogsTest, RealtimeSaysWhenACrashWouldLoseTheCapture) {
    for (bool protected_capture : {false, true}) {
        RealtimeWindowOptions options = kFastRealtime;
        options.crash_buffer_enabled = protected_capture;
        int width = 0;
        run_realtime({answer(1, "user", "hi")},
                     [&](QWidget* w) {
                         auto* line = child<QLabel>(w, "unprotected_label");
                         // The label must be absent when the capture is protected, not merely
                         // hidden.
                         EXPECT_EQ(line != nullptr, !protected_capture);
                         if (line) {
                             EXPECT_TRUE(line->isVisible());
                             EXPECT_TRUE(line->text().contains(QStringLiteral("Auto Recovery")));
                         }
                         width = w->width();
                         maybe_screenshot(w, protected_capture ? "realtime_protected" : "realtime_unprotected");
                         child<QPushButton>(w, "cancel_button")->click();
                     },
                     options);
        // Checked in both runs, so the window with the warning has to stay within the same limit
        // as the one without.
        EXPECT_LT(width, 700) << "the warning wraps instead of widening the window";
    }
}

TEST_F(CaptureDialogsTest, ScrollSnapCountsDistinctMessagesAndReturnsBatchesInOrder) {
    auto m = [](const char* role, const char* text) {
        MessageRecord r;
        r.role = role;
        r.text = text;
        return r;
    };
    // The second screen overlaps the first by B, as scrolling does. Four messages arrive, but A, B
    // and C make three distinct ones. The empty entries stand for polls with nothing new and add
    // no batch, which leaves two.
    std::vector<std::optional<MessageList>> arriving = {
        std::nullopt,
        MessageList{m("user", "A"), m("assistant", "B")},
        std::nullopt,
        MessageList{m("assistant", "B"), m("user", "C")},
    };
    std::size_t collects = 0;
    int requests = 0;
    QString count_after;
    auto collect = [&]() -> std::optional<MessageList> {
        const std::size_t i = collects++;
        // The fifth collection comes after the last screen has been taken in, so the label is up
        // to date. Testing for equality queues the click once, even if more collections follow.
        if (i == arriving.size()) {
            QTimer::singleShot(0, [&] {
                count_after = label_text(window, "count_label");
                maybe_screenshot(window, "scroll_snap");
                child<QPushButton>(window, "save_button")->click();
            });
        }
        return i < arriving.size() ? arriving[i] : std::nullopt;
    };
    auto answer = show_scroll_snap_dialog([&] { ++requests; }, collect, kFastScroll);
    EXPECT_EQ(shown_name, "scroll_snap");
    EXPECT_TRUE(answer.ok);
    ASSERT_EQ(answer.batches.size(), 2u);
    EXPECT_EQ(answer.batches[0][0].text, "A");
    // C is still second in its batch, so the repeated B before it was returned as collected: the
    // overlap is removed from the count, not from the batches.
    EXPECT_EQ(answer.batches[1][1].text, "C");
    EXPECT_EQ(count_after, QStringLiteral("Captured: 3 messages"));
    EXPECT_GE(requests, static_cast<int>(arriving.size())) << "a request after each collection";
}

TEST_F(CaptureDialogsTest, ScrollSnapEndedBeforeAnythingArrivedGivesNothing) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> end;
    };
    const Case cases[] = {
        {"close box", [](QWidget* w) { w->close(); }},
        {"Save while disabled, then Cancel",
         [](QWidget* w) {
             auto* save = child<QPushButton>(w, "save_button");
             EXPECT_FALSE(save->isEnabled());
             save->click();
             child<QPushButton>(w, "cancel_button")->click();
         }},
    };
    for (const auto& c : cases) {
        // Queued before the blocking call, and the window pointer is read when the timer fires, by
        // which time the hook has set it.
        QTimer::singleShot(20, [&] { c.end(window); });
        // The first collection would come long after the window is gone.
        auto answer = show_scroll_snap_dialog([] {}, [] { return std::optional<MessageList>(MessageList(1)); },
                                              ScrollSnapWindowOptions{10, 2800, 2500});
        // Neither way out may report success, although the collect callback would have had a
        // message to give.
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_TRUE(answer.batches.empty()) << c.name;
    }
}

TEST_F(CaptureDialogsTest, ScrollSnapRepeatsOnOneScreenCountTwiceAndFailingCallbacksAreSkipped) {
    int calls = 0;
    QString count_after;
    // The first call throws, the second gives one screen holding the same message twice, and from
    // the third on the test reads the count and saves.
    auto collect = [&]() -> std::optional<MessageList> {
        ++calls;
        if (calls == 1) throw std::runtime_error("no answer");
        if (calls == 2) {
            MessageRecord a;
            a.role = "user";
            a.text = "A";
            return MessageList{a, a};
        }
        QTimer::singleShot(0, [&] {
            count_after = label_text(window, "count_label");
            child<QPushButton>(window, "save_button")->click();
        });
        return std::nullopt;
    };
    // The request throws each time, yet collecting has to go on, or the count would never reach 2.
    auto answer = show_scroll_snap_dialog([] { throw std::runtime_error("queue full"); }, collect, kFastScroll);
    EXPECT_TRUE(answer.ok);
    // Equal messages on one screen are separate messages, so both count. It is a repeat across two
    // screens that is taken for overlap.
    EXPECT_EQ(count_after, QStringLiteral("Captured: 2 messages"));
}

}  // namespace
}  // namespace ludra
