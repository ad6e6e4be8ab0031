// SPDX-License-Identifier: MIT
// Renders every dialog of the save road in each theme and language to PNG
// files, for looking at them: `dialog_gallery OUT_DIR` under a display (for
// example `xvfb-run -a -s "-screen 0 1280x720x24" dialog_gallery out`). Each
// dialog runs for real; the dialog test seam grabs the screen while it shows.
#include "core/dialogs/dialog_test_seam.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/dialogs/save_notices.hpp"
#include "core/dialogs/save_progress.hpp"
#include "core/dialogs/title_confirm_dialog.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace ludra;
using J = nlohmann::ordered_json;

namespace {

// Both values are shared by the whole gallery: main fills the folder once and the prefix anew for
// each theme and language, and grab joins them into the file path. They must be set before a
// dialog opens, because grabs run later, from timers that fire while the dialog is showing.
fs::path g_out;
std::string g_prefix;

// The dialog and whatever floats over it (the invalid-character note).
void grab(QWidget* w, const std::string& name, int margin_below = 0) {
    // The picture is cut from the screen rather than rendered from the widget, so separate windows
    // lying over the dialog are caught too. The rectangle starts from the window frame and grows
    // by 4 pixels on each side, plus margin_below at the bottom.
    QScreen* screen = w->screen();
    const QRect r = w->frameGeometry().adjusted(-4, -4, 4, 4 + margin_below);
    QPixmap shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    const fs::path file = g_out / (g_prefix + name + ".png");
    shot.save(QString::fromStdString(file.string()));
    std::printf("%s\n", file.string().c_str());
}

void write_settings(const fs::path& data, J s) {
    fs::create_directories(data);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a dialog can read it.
    std::ofstream(data / "settings.json") << s.dump(2);
}

TitlePromptRequest title_request() {
    return TitlePromptRequest{"2025_01_02_Project_ソートアルゴリズムの比較_Sorting algorithms compared", 24, 3, 5};
}

// Writes fresh settings for the variant, installs a hook that poses and grabs the dialog, then
// opens it. The settings must come first, and the theme is read from the environment that main has
// just set.
void title_dialog(const fs::path& data, const std::string& lang, const std::string& variant) {
    J tags = J::array({"仕事", "research", "コード", "Rust", "アイデア", "very-long-tag-name-here", "メモ", "todo",
                       "設計レビュー会議の議事録", "C++", "Qt", "読書"});
    if (variant == "many") {
        tags = J::array();
        // Gives alternating labels with a running number: tag0, タグ1, tag2 and so on up to タグ59.
        for (int i = 0; i < 60; ++i) tags.push_back((i % 2 ? "タグ" : "tag") + std::to_string(i));
    }
    if (variant == "none") tags = J::array();
    write_settings(data, J{{"TITLE_CONFIRM", true}, {"TAG_LIST", tags}, {"TAG_ENABLED", J::array({"仕事", "Rust"})},
                           {"TAG_PATTERN", "【{tag}】"}, {"TAG_POSITION", "tail"}, {"LANGUAGE", lang},
                           {"LUDRA_TTK_THEME", get_env("LUDRA_TTK_THEME").value_or("flatly")}});
    set_dialog_shown_hook([variant](const std::string&, QWidget* w) {
        // The delay leaves the dialog time to paint. Passing w as the context drops the callback
        // if the dialog is destroyed first.
        QTimer::singleShot(250, w, [w, variant] {
            if (variant == "typed") {
                auto* e = w->findChild<QLineEdit*>(QStringLiteral("title_entry"));
                e->setFocus();
                e->setCursorPosition(10);
                QKeyEvent key(QEvent::KeyPress, Qt::Key_Colon, Qt::ShiftModifier, QStringLiteral(":"));
                QApplication::sendEvent(e, &key);
                // Lets the effects of the key press be drawn before the grab, whose extra 40
                // pixels make room for the note below the window.
                QApplication::processEvents();
                grab(w, "title_confirm_typed", 40);
            } else if (variant == "hover") {
                auto* link = w->findChild<QWidget*>(QStringLiteral("select_all_link"));
                QEvent enter(QEvent::Enter);
                QApplication::sendEvent(link, &enter);
                w->findChild<QPushButton*>(QStringLiteral("ok_button"))->setEnabled(false);
                w->findChild<QCheckBox*>(QStringLiteral("tag_check_3"))->setEnabled(false);
                QApplication::processEvents();
                grab(w, "title_confirm_hover_disabled");
            } else {
                grab(w, "title_confirm_" + variant);
            }
            // Every variant ends here, so the dialog closes without a user. The hover variant
            // disables only the OK button and one tag, which leaves Cancel clickable.
            w->findChild<QPushButton*>(QStringLiteral("cancel_button"))->click();
        });
    });
    TitleConfirmDeps deps;
    // Fixed answers stand in for a real browser session.
    deps.browser_alive = [] { return true; };
    deps.in_startup_silence = [] { return false; };
    confirm_title_prompt(title_request(), deps);
}

void spinner_dialogs() {
    set_dialog_shown_hook([](const std::string& name, QWidget* w) {
        QTimer::singleShot(200, w, [w, name] { grab(w, name); });
    });
    SavingDialogOptions o;
    // The job sleeps for 900 ms so that the dialog is still up when the hook grabs it at 200 ms.
    run_with_saving_dialog([] { std::this_thread::sleep_for(std::chrono::milliseconds(900)); }, o);
    auto start = std::chrono::steady_clock::now();
    show_save_pending_dialog(
        [start]() -> std::vector<ReceiverEvent> {
            // Polls return nothing for the first 800 ms, well past the grab at 200 ms; after that
            // each one returns a single widget_save_open event.
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800)) return {};
            ReceiverEvent e;
            e.event = "widget_save_open";
            return {e};
        },
        {}, 300000, 250, 300);
}

void notice() {
    set_dialog_shown_hook([](const std::string& name, QWidget* w) {
        QTimer::singleShot(200, w, [w, name] { grab(w, name); });
    });
    SaveNoticeOptions o;
    // Must stay longer than the 200 ms grab delay, or the notice would be gone before its picture
    // is taken.
    o.close_after_ms = 600;
    o.browser_alive = [] { return true; };
    show_save_complete_notice(o);
}

void pdf_warning() {
    // This box is found by searching the visible top-level windows instead of through the hook.
    // The timer has to be started before the call below, so that it can fire while the box is
    // open; accept then closes it.
    QTimer::singleShot(400, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                grab(box, "pdf_warning");
                box->accept();
            }
        }
    });
    show_pdf_dependency_warning();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dialog_gallery OUT_DIR [theme ...]\n");
        return 2;
    }
    g_out = argv[1];
    fs::create_directories(g_out);
    // The process id keeps runs that overlap from sharing a settings folder.
    const fs::path data = fs::temp_directory_path() / ("ludra_gallery_" + std::to_string(::getpid()));
    set_env("Claude_Ludra_DATA_DIR", data.string());
    set_env("LOCALAPPDATA", (data / "local").string());
    unset_env("LUDRA_TEST_MODE");
    register_tool(claude_tool_config());
    QApplication app(argc, argv);
    // Dialogs open and close one after another, and by default Qt would ask the application to
    // quit when the last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    register_shared_translations();
    std::vector<std::string> themes = {"flatly", "darkly", "cyborg", "superhero"};
    // Names on the command line replace the default list instead of adding to it.
    if (argc > 2) themes.assign(argv + 2, argv + argc);
    for (const auto& theme : themes) {
        for (const std::string lang : {"ja", "en"}) {
            set_env("LUDRA_TTK_THEME", theme);
            set_lang_override(lang);
            // Keeps pictures of different passes apart, for example
            // flatly_ja_title_confirm_many.png and flatly_en_title_confirm_many.png.
            g_prefix = theme + "_" + lang + "_";
            for (const char* variant : {"tags", "many", "none", "typed", "hover"}) title_dialog(data, lang, variant);
            spinner_dialogs();
            notice();
            pdf_warning();
            reset_dialog_test_seam();
        }
    }
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing, so the exit code is still 0.
    fs::remove_all(data, ec);
    return 0;
}
