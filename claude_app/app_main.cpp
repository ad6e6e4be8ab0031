// SPDX-License-Identifier: MIT
#include "claude_app/app_main.hpp"

#include "claude_app/entry.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/logger.hpp"
#include "core/platform/platform.hpp"

#include <QApplication>

#include <memory>

namespace ludra::claude {

int app_main(int argc, char** argv) {
    // Headless runs use the offscreen platform so nothing needs a display.
    if (!platform::has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QApplication> app;
    return run_entry(argc, argv, [&](EarlyBootstrapContext& ctx) {
        int qt_argc = 1;
        static char name[] = "claude-ludra";
        static char* qt_argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(qt_argc, qt_argv);
        install_toolkit_message_boxes();
        log_info("Ludra for Claude started");
        return 0;
    });
}

}  // namespace ludra::claude
