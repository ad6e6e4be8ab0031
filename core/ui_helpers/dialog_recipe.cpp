// SPDX-License-Identifier: MIT
#include "core/ui_helpers/dialog_recipe.hpp"

#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/drag_move.hpp"
#include "core/ui_helpers/theme.hpp"
#include "core/ui_helpers/window_geometry.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <filesystem>

namespace ludra {

// Gives dialogs a common setup, finishing and waiting sequence. A window is prepared while hidden,
// with font, theme, topmost state and optional position tracking; a second step handles title bar,
// colours, front position and icon, partly through timers; a nested event loop can then hold the
// caller until the dialog closes or is destroyed. Failures in the font and icon steps are logged
// and swallowed, so they do not keep a dialog from opening.
void apply_dialog_font(QWidget* window) {
    try {
        if (!window) return;
        // Japanese text (titles, tags, the Japanese interface) would fall back
        // to whatever face has the glyphs: often a Chinese one, or a bold one.
        // A Japanese face draws the whole dialog instead; its Latin letters
        // are designed to match.
        static const QStringList cjk = [] {
            // Built once, on the first call, and holds at most one family: the first of the names
            // below that is installed.
            QStringList found;
            const QStringList installed = QFontDatabase().families();
            for (const char* name : {"Noto Sans CJK JP", "Noto Sans JP", "IPAexGothic", "IPAGothic", "TakaoPGothic"})
                if (installed.contains(QString::fromLatin1(name))) {
                    found << QString::fromLatin1(name);
                    break;
                }
            return found;
        }();
        if (cjk.isEmpty()) return;
        QFont f = window->font();
        if (f.families().contains(cjk.front())) return;
        // The family in use so far stays behind the Japanese one as fallback for glyphs that face
        // lacks.
        f.setFamilies(cjk + QStringList{QFontInfo(f).family()});
        window->setFont(f);
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_dialog_font");
    }
}

void prepare_dialog_window(QWidget* window, const DialogWindowOptions& options) {
    if (!window) return;
    // Scaling follows the toolkit's per-screen factors; nothing to do per window.
    apply_dialog_font(window);
    apply_dialog_theme(window);
    window->hide();
    enable_drag_move(window);
    window->setWindowTitle(options.title);
    set_window_topmost(window, get_dialog_topmost());
    register_dialog_root(window);
    if (!options.geometry_name.empty()) {
        track_window_geometry(window, options.geometry_name);
        // Only the closing paths that say so store the position.
        set_store_geometry_on_destroy(window, false);
    }
    // Qt hides a visible window when its flags change, so this belongs before the dialog is shown.
    if (!options.resizable) window->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
}

void finish_dialog_show(QWidget* window) {
    if (!window) return;
    apply_one_shot_titlebar(window);
    QPointer<QWidget> guard(window);
    // A zero delay puts the colour fix on a later pass of the event loop; the window as context
    // and the guard both cover its being destroyed before then.
    QTimer::singleShot(0, window, [guard] {
        if (guard) fix_foregrounds_best_effort(guard);
    });
    force_dialog_initial_front(window);
    set_window_icon_delayed(window, 50);
}

void set_window_icon_now(QWidget* window) {
    try {
        if (!window) return;
        const auto icon = app_dir() / "Icon.ico";
        std::error_code ec;
        if (!std::filesystem::exists(icon, ec)) return;
        window->setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    } catch (...) {
        log_swallowed_exception("Ignored failure in set_window_icon_now");
    }
}

void set_window_icon_delayed(QWidget* window, int delay_ms) {
    if (!window) return;
    QPointer<QWidget> guard(window);
    QTimer::singleShot(std::max(0, delay_ms), window, [guard] {
        if (guard) set_window_icon_now(guard);
    });
}

void RecipeDialog::done(int result) {
    // Set before the base call, which emits finished, so that listeners already find the dialog
    // done.
    done_ = true;
    QDialog::done(result);
}

void wait_for_dialog(RecipeDialog* dialog) {
    // A dialog that is already done has emitted finished, so a loop started now could wait for a
    // signal that does not come again.
    if (!dialog || dialog->is_done()) return;
    QPointer<RecipeDialog> guard(dialog);
    QEventLoop loop;
    QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

bool get_bool_pref_settings(std::string_view name, bool fallback) {
    try {
        nlohmann::ordered_json all = load_settings();
        auto it = all.find(std::string(name));
        // A number or null is passed over and leaves the decision to the environment, then to the
        // fallback, as does a failed load.
        if (it != all.end()) {
            if (it->is_boolean()) return it->get<bool>();
            if (it->is_string()) return is_truthy_text(it->get<std::string>());
        }
    } catch (...) {
        log_error("Settings could not be read", {{"key", std::string(name)}}, false);
    }
    if (auto env = get_env(std::string(name))) return is_truthy_text(*env);
    return fallback;
}

bool widget_application_here() {
    // The cast gives null when there is no application object or only a QCoreApplication, which
    // cannot carry widgets; widgets may also be used only on the application's own thread.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

}  // namespace ludra
