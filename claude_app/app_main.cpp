// SPDX-License-Identifier: MIT
#include "claude_app/app_main.hpp"

#include "claude_app/entry.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/logger.hpp"
#include "core/platform/platform.hpp"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>

namespace ludra::claude {
namespace {
std::atomic<bool> g_quit_requested{false};
void on_quit_signal(int) { g_quit_requested = true; }
}  // namespace

int app_main(int argc, char** argv) {
    // Headless runs use the offscreen platform so nothing needs a display.
    if (!platform::has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGTERM, on_quit_signal);
    std::unique_ptr<QApplication> app;
    return run_entry(argc, argv, [&](EarlyBootstrapContext& ctx) {
        static int qt_argc = 1;
        static char name[] = "claude-ludra";
        static char* qt_argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(qt_argc, qt_argv);
        install_toolkit_message_boxes();
        log_info("Ludra for Claude started");
        QTimer quit_poll;
        QObject::connect(&quit_poll, &QTimer::timeout, [] {
            if (g_quit_requested) QApplication::quit();
        });
        quit_poll.start(100);
        int status = app->exec();
        log_info("Ludra for Claude stopped");
        return status;
    });
}

}  // namespace ludra::claude
