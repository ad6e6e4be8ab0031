// SPDX-License-Identifier: MIT
#include "core/dialogs/settings/settings_ui_ops.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/dialogs/settings/settings_dialog.hpp"
#include "core/platform/platform.hpp"
#include "core/ui_helpers/dialog_recipe.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QMetaObject>

#include <mutex>

namespace ludra {
namespace {

// Connects the settings window to the rest of the program. Installing wraps the UI operations in
// use, so a request for the settings panel opens the Qt window, and keeps a weak reference to the
// receiver under the mutex for open_settings_dialog(). Both routes build the same configuration
// but differ on failure: the queued one logs the exception, the direct one lets it propagate.
std::mutex g_mutex;
std::weak_ptr<LocalReceiver> g_receiver;

// Runs as a queued call, where the requester is no longer on the stack to catch anything, so
// standard exceptions end here as a warning.
void open_now(const std::weak_ptr<LocalReceiver>& receiver) {
    try {
        show_settings_panel(nullptr, program_dialog_config(receiver));
    } catch (const std::exception& e) {
        log_warning("Settings window could not be opened", {{"error", utf8_prefix(e.what(), 600)}});
    }
}

}  // namespace

DialogConfig program_dialog_config(const std::weak_ptr<LocalReceiver>& receiver) {
    DialogConfig c = claude_dialog_config();
    c.on_theme_changed = [receiver](const std::string& theme) {
        // With only a weak reference held, an open window does not prolong the receiver's life;
        // once it is gone, the theme is not forwarded.
        if (auto r = receiver.lock()) r->set_widget_state(nlohmann::json{{"theme", theme}});
    };
    return c;
}

void SettingsUiOperations::show_settings_panel() {
    if (!widget_application_here()) {
        inner_.show_settings_panel();
        return;
    }
    // Failures propagate: the main loop logs a failed settings dispatch.
    ::ludra::show_settings_panel(nullptr, program_dialog_config(receiver_));
}

void install_settings_window(VendorSpec& spec, const std::shared_ptr<LocalReceiver>& receiver) {
    {
        std::lock_guard lock(g_mutex);
        g_receiver = receiver;
    }
    if (!platform::has_display()) return;
    // spec.ui must already be set, because the wrapper's constructor dereferences it.
    spec.ui = std::make_shared<SettingsUiOperations>(spec.ui, receiver);
}

void open_settings_dialog() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        log_info("No widget application: the settings window cannot be opened");
        return;
    }
    std::weak_ptr<LocalReceiver> receiver;
    {
        std::lock_guard lock(g_mutex);
        receiver = g_receiver;
    }
    QMetaObject::invokeMethod(app, [receiver] { open_now(receiver); }, Qt::QueuedConnection);
}

}  // namespace ludra
