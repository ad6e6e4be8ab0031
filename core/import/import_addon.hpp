// SPDX-License-Identifier: MIT
// The import as the main loop sees it: the routes installed on the receiver,
// the main-thread queue emptied on every cycle, and the end of a program that
// was started only for the import page once the page has gone.
#pragma once

#include "core/import/import_server.hpp"
#include "core/save/vendor_spec.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ludra {

// A program started for the import ends this long after the page's last sign of life.
inline constexpr double kImportIdleExitSeconds = 90;
// A close reported by the page counts once the page stayed silent this long:
// a reload sends the close beacon and then loads the page again.
inline constexpr double kImportCloseGraceSeconds = 2;
// An open page pings every 15 s; one silent for longer than this is gone.
inline constexpr double kImportPageSilentSeconds = 40;

// LUDRA_STARTED_FOR_IMPORT is truthy.
bool started_for_import();

// Seconds the page has been silent when the program should end now, else none.
std::optional<double> import_idle_exit_due(const ImportServerContext& ctx, double now);

class ImportAddon {
public:
    ImportAddon(std::shared_ptr<ImportServerContext> ctx, RuntimeFlags* runtime, bool started_for_import);

    // The main loop's per-cycle hook: runs up to four queued jobs, then the
    // idle-exit check.
    void pump_main_thread_calls();

    // Gives the routes installed by prepare_import_addon() the save road of
    // the main loop (main thread, before the first pump).
    void attach(const SaveContext& save, const VendorSpec& spec, RuntimeFlags* runtime);

    MainThreadQueue& queue() { return *queue_; }
    MainThreadCaller caller() const { return make_caller(queue_); }
    const std::shared_ptr<ImportServerContext>& context() const { return ctx_; }

private:
    std::shared_ptr<ImportServerContext> ctx_;
    RuntimeFlags* runtime_;
    bool started_for_import_;
    std::shared_ptr<MainThreadQueue> queue_ = std::make_shared<MainThreadQueue>();
};

// Installs every import route on `receiver` before it serves (a page or a
// hand-off that asks right after the first /health answer finds them);
// saves wait until attach() brings the save road. `pick_zip`: the archive
// chooser (empty without a screen). None without a receiver.
std::unique_ptr<ImportAddon> prepare_import_addon(const std::shared_ptr<LocalReceiver>& receiver,
                                                  const std::string& vendor_name,
                                                  std::function<std::string()> pick_zip);

// prepare_import_addon() and attach() at once, for a receiver that serves already.
std::unique_ptr<ImportAddon> setup_import_addon(const std::shared_ptr<LocalReceiver>& receiver,
                                                const SaveContext& save, const VendorSpec& spec,
                                                RuntimeFlags* runtime, std::function<std::string()> pick_zip);

}  // namespace ludra
