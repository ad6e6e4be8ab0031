// SPDX-License-Identifier: MIT
#include "claude_app/app_main.hpp"

#include "claude_app/bootstrap_app.hpp"
#include "claude_app/claude_identity.hpp"
#include "claude_app/claude_main_loop.hpp"
#include "claude_app/entry.hpp"
#include "core/dialogs/dialog_ops.hpp"
#include "core/dialogs/message_box.hpp"
#include "core/dialogs/pick_zip_dialog.hpp"
#include "core/dialogs/recovery_dialog.hpp"
#include "core/dialogs/update_notice_dialog.hpp"
#include "core/dialogs/settings/settings_ui_ops.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "core/import/import_addon.hpp"
#include "core/import/import_launcher.hpp"
#include "core/save/import_ledger.hpp"
#include "core/save/output_placement.hpp"
#include "core/search/search_print.hpp"
#include "core/base/config_values.hpp"
#include "core/base/text_util.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/platform/platform.hpp"

#include <QApplication>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <iostream>
#include <vector>

namespace ludra::claude {
namespace {
std::atomic<bool> g_quit_requested{false};
void on_quit_signal(int) { g_quit_requested = true; }
}  // namespace

int app_main(int argc, char** argv) {
    // --reindex and --search QUERY --print work on the search index in the
    // terminal and end, like --import without a window or the lock.
    if (auto search = search::parse_search_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
        register_claude_edition();
        return search::run_search_cli(*search, search::default_index_path(),
                                      current_save_dir(config_values().save_directory), store_path(), std::cout,
                                      std::cerr);
    }
    // --import opens the import page and ends: a launcher, never a second
    // instance, so it neither takes the single-instance lock nor a window.
    std::filesystem::path archive;
    if (parse_import_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), archive)) {
        register_claude_edition();
        init_logging();
        return run_import_launcher({tool_id(), platform::executable_path(), archive});
    }
    // Headless runs use the offscreen platform so nothing needs a display.
    if (!platform::has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGTERM, on_quit_signal);
    std::function<std::string()> pick_zip;
    if (platform::has_display()) pick_zip = [] { return pick_zip_dialog(); };
    // The import's routes are on the receiver before it answers anything: a
    // page or a hand-off that asks right after /health first answers finds
    // them. Saves wait for the main loop's save road.
    std::unique_ptr<ImportAddon> import_addon;
    set_receiver_starter([&](const std::string& sub) {
        return start_local_receiver_for_app(sub, [&](const std::shared_ptr<LocalReceiver>& receiver) {
            try {
                import_addon = prepare_import_addon(receiver, claude_edition().vendor_name, pick_zip);
            } catch (const std::exception& e) {
                log_error("import addon setup failed", {{"error", utf8_prefix(e.what(), 300)}});
            }
        });
    });
    // The toolkit comes first: the early start-up (a second instance, the
    // maintenance options) already shows its messages and questions in windows.
    static int qt_argc = 1;
    static char name[] = "claude-ludra";
    static char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    install_toolkit_message_boxes();
    install_recovery_ui();
    install_update_notice_ui();
    return run_entry(argc, argv, [&](EarlyBootstrapContext& early) {
        bool have_pdf = false;
        try {
            have_pdf = pdf_output_available();
        } catch (...) {
            log_swallowed_exception("Ignored failure in app_main");
        }
        auto ctx = bootstrap_app(std::move(early), have_pdf);
        if (!ctx) return 0;
        log_info("Ludra for Claude started");
        // The save road's windows, then the settings window on top of them.
        DialogOpsInstaller install = [qt = make_qt_dialog_ops()](VendorSpec& spec,
                                                                 const std::shared_ptr<LocalReceiver>& receiver) {
            qt(spec, receiver);
            install_settings_window(spec, receiver);
        };
        DialogOps dialogs{install};
        dialogs.pick_zip = pick_zip;
        int status = run_main_loop(*ctx, dialogs, [] { return g_quit_requested.load(); }, std::move(import_addon));
        log_info("Ludra for Claude stopped");
        return status;
    });
}

}  // namespace ludra::claude
