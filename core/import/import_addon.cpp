// SPDX-License-Identifier: MIT
#include "core/import/import_addon.hpp"

#include "core/base/config_values.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/import/import_handoff.hpp"
#include "core/save/output_placement.hpp"

#include <chrono>
#include <cstdio>

namespace ludra {

// Ties the import page's routes to the main loop. prepare_import_addon fills a shared context and
// installs the router, so requests can arrive before the main loop runs; attach() later adds what
// saving needs, together with the runtime flags. From then on each cycle pumps the queue that
// carries the routes' calls to the main thread and, in a program started for the import, checks
// whether the page has gone and then sets tab_closed.
bool started_for_import() { return env_truthy("LUDRA_STARTED_FOR_IMPORT"); }

// Gives the time since last_seen, not since the close. With last_seen 99, closed_at 100 and no
// page open, now = 102 meets the 2 s grace and returns 3; a last_seen later than closed_at cancels
// the close. Without a close, the silence has to exceed 90 s.
std::optional<double> import_idle_exit_due(const ImportServerContext& ctx, double now) {
    const double last_seen = ctx.last_seen.load();
    const double closed_at = ctx.closed_at.load();
    // Closed: the last page said so, no page loaded since, and no other
    // page is still open (each pings every 15 s).
    const bool closed = ctx.page_closed.load() && closed_at >= last_seen && now - closed_at >= kImportCloseGraceSeconds &&
                        ctx.pages_open(now, kImportPageSilentSeconds) == 0;
    if (closed || now - last_seen > kImportIdleExitSeconds) return now - last_seen;
    return std::nullopt;
}

ImportAddon::ImportAddon(std::shared_ptr<ImportServerContext> ctx, RuntimeFlags* runtime, bool started)
    : ctx_(std::move(ctx)), runtime_(runtime), started_for_import_(started) {}

void ImportAddon::pump_main_thread_calls() {
    queue_->pump(kMainThreadJobsPerCycle);
    // The queue is served in any case, but the exit check needs the runtime flags, which
    // prepare_import_addon leaves null until attach(). Once tab_closed is set the check stops, so
    // the closing is logged once.
    if (!started_for_import_ || !ctx_ || !runtime_ || runtime_->tab_closed) return;
    // This value is compared with last_seen and closed_at, so all three must come from the same
    // clock.
    const double now = ctx_->now ? ctx_->now()
                                 : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
    auto idle = import_idle_exit_due(*ctx_, now);
    if (!idle) return;
    char idle_text[32];
    std::snprintf(idle_text, sizeof idle_text, "%.1f", *idle);
    log_info("import: closing app started for import",
             {{"page_closed", ctx_->page_closed ? "true" : "false"}, {"idle_s", idle_text}});
    runtime_->tab_closed = true;
}

void ImportAddon::attach(const SaveContext& save, const VendorSpec& spec, RuntimeFlags* runtime) {
    runtime_ = runtime;
    ImportSaveRoad road;
    // The context is captured by value, since the road is kept after this call and the reference
    // may not be.
    road.save_conversation = [save](ImportSaveRequest request) {
        return save_imported_conversation(save, std::move(request));
    };
    road.current_save_dir = save.current_save_dir;
    if (auto ui = spec.ui) road.open_settings = [ui] { ui->show_settings_panel(); };
    ctx_->attach_save_road(std::move(road));
}

std::unique_ptr<ImportAddon> prepare_import_addon(const std::shared_ptr<LocalReceiver>& receiver,
                                                  const std::string& vendor_name,
                                                  std::function<std::string()> pick_zip) {
    if (!receiver) return nullptr;
    auto ctx = std::make_shared<ImportServerContext>();
    ctx->vendor_name = vendor_name;
    ctx->token = receiver->token();
    ctx->expected_kind = ExportKind::claude;
    // The list marks saved conversations before the main loop runs: the
    // save folder follows the settings, as the save road's does.
    ctx->current_save_dir = [] { return current_save_dir(config_values().save_directory); };
    ctx->output_formats = [] { return current_output_set(); };
    ctx->pick_zip = std::move(pick_zip);
    ctx->handoff = [](ExportKind kind, const std::string& zip) {
        auto r = handoff(kind, zip, HandoffEnvironment::system());
        return HandoffAnswer{r.ok, r.reason, r.url};
    };
    ctx->parser_script_candidates = default_parser_script_candidates(ctx->vendor_name);
    ctx->expect_save_road();
    auto addon = std::make_unique<ImportAddon>(ctx, nullptr, started_for_import());
    ctx->call_on_main = addon->caller();
    // Installed last: requests may reach the routes from here on and must find the context
    // complete, including call_on_main, which needs the addon's queue.
    receiver->set_extra_router(build_router(ctx));
    return addon;
}

std::unique_ptr<ImportAddon> setup_import_addon(const std::shared_ptr<LocalReceiver>& receiver,
                                                const SaveContext& save, const VendorSpec& spec,
                                                RuntimeFlags* runtime, std::function<std::string()> pick_zip) {
    auto addon = prepare_import_addon(receiver, spec.edition.vendor_name, std::move(pick_zip));
    if (addon) addon->attach(save, spec, runtime);
    return addon;
}

}  // namespace ludra
