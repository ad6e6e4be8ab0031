// SPDX-License-Identifier: MIT
#include "claude_app/bootstrap_app.hpp"

#include "claude_app/claude_identity.hpp"
#include "core/base/config_values.hpp"
#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/recovery/startup_recovery.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/stale_temporaries.hpp"
#include "core/update/update_check.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/renderers.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace ludra::claude {
namespace fs = std::filesystem;

namespace {

// What the settings hold for LAST_URL, as this process last wrote or read it,
// and the conversation the page has since left. The save worker and the main
// thread both call the operations.
struct LastUrlState {
    // Guards the fields below. persist and clear hold it through the settings write as well, so
    // the cache and the stored value change in one step for the other thread.
    std::mutex mutex;
    std::shared_ptr<ClaudeAppRuntime> runtime;
    bool known = false;   // runtime->last_url_cache mirrors the stored value
    // Set by clear, compared in persist and emptied once the page itself reports a conversation
    // again.
    std::string left;     // the page moved away from this conversation

    // A failed write is logged and goes no further, so remembering the address cannot make a save
    // or a page change fail.
    void store(const std::string& url) {
        try {
            apply_setting("LAST_URL", nlohmann::ordered_json(url));  // writes only a changed value
        } catch (...) {
            log_swallowed_exception("LAST_URL could not be stored");
        }
    }
    // Called with the mutex held.
    const std::string& stored() {
        // The first use reads the settings and falls back to the environment when they hold
        // nothing but blanks. Later calls answer from the cache.
        if (!known) {
            runtime->last_url_cache = trim(setting_text("LAST_URL").value_or(""));
            if (runtime->last_url_cache.empty()) runtime->last_url_cache = trim(get_env("LAST_URL").value_or(""));
            known = true;
        }
        // This is a reference into the runtime's cache, so a caller that changes the cache must
        // copy the value first.
        return runtime->last_url_cache;
    }
    // from_page tells the two sources apart. Say the page leaves conversation A: clear puts A in
    // left, and a save that finishes late and calls persist(A, false) is turned away. When the
    // page opens A again, persist(A, true) empties left and A is stored once more.
    void persist(const std::string& url, bool from_page) {
        std::lock_guard lock(mutex);
        if (!is_restorable_chat_url(url)) return;
        if (from_page) left.clear();
        else if (url == left) return;  // an older snapshot of a conversation the page has left
        // This comes after the handling of left, so a page visit lifts the block even when the
        // address itself is unchanged.
        if (url == stored()) return;
        runtime->last_url_cache = url;
        store(url);
    }
    void clear() {
        std::lock_guard lock(mutex);
        // A copy, because stored() refers to the very string that is emptied below.
        const std::string current = stored();
        // With nothing stored there is no conversation to leave, and left keeps its earlier value.
        if (current.empty()) return;
        left = current;
        runtime->last_url_cache.clear();
        // mirror_settings_into_environment may have copied the address into the environment at
        // start-up, so that copy is blanked too.
        set_env("LAST_URL", "");
        store("");
    }
};

}  // namespace

// The three operations share one LastUrlState through the shared pointer, which lives as long as a
// copy of one of them does. The runtime must not be null, since it is read here.
LastUrlOps make_last_url_ops(std::shared_ptr<ClaudeAppRuntime> runtime) {
    auto state = std::make_shared<LastUrlState>();
    state->runtime = std::move(runtime);
    // A cache that is already filled counts as loaded. An empty one makes the first operation read
    // the settings.
    state->known = !state->runtime->last_url_cache.empty();
    LastUrlOps ops;
    ops.persist_last_url = [state](const std::string& url) { state->persist(trim(url), false); };
    ops.clear_last_url = [state] { state->clear(); };
    // A conversation address is stored, another page of the service clears the stored one, and a
    // blank or foreign address changes nothing. The conversation test has to come first, because
    // such an address also passes the family test.
    ops.sync_last_url_from_page = [state](const std::string& u) {
        std::string url = trim(u);
        if (url.empty()) return;
        if (is_restorable_chat_url(url)) state->persist(url, true);
        else if (is_claude_family_url(url)) state->clear();
    };
    return ops;
}

namespace {

RecoveryRenderers recovery_renderers(bool have_pdf) {
    RecoveryRenderers r;
    r.html = [](const RenderArgs& a) { return render_html(a); };
    r.md = [](const RenderArgs& a) { return render_markdown(a); };
    r.txt = [](const RenderArgs& a) { return render_text(a); };
    // Without PDF support the function stays empty, which is how the recovery can tell that the
    // format is missing.
    if (have_pdf) r.pdf = [](const RenderArgs& a, const fs::path& out) { render_pdf(a, out); };
    return r;
}

void run_recovery_step(bool have_pdf) {
    auto warning = [](std::string_view m, const LogContext& c) { log_warning(m, c); };
    RecoveryFunctions functions = run_claude_startup_recovery(
        config_values().save_directory, recovery_renderers(have_pdf),
        [](std::string_view title, std::string_view def) { return sanitize_title(title, def); }, warning);
    // If the callbacks cannot be installed, start-up still goes on.
    try {
        install_recovery_callbacks(std::move(functions));
    } catch (const std::exception& e) {
        log_warning("recovery callbacks install failed", {{"error", e.what()}});
    }
}

}  // namespace

// An empty early context means the start already ended in bootstrap_early, and app_main turns the
// empty result into exit status 0. The steps below that catch their own failures log them and
// carry on.
std::optional<ClaudeAppContext> bootstrap_app(std::optional<EarlyBootstrapContext> early, bool have_pdf) {
    if (!early) return std::nullopt;
    ClaudeAppContext ctx;
    ctx.have_pdf = have_pdf;
    ctx.receiver = early->receiver;
    ctx.bridge_state = std::make_unique<ExtensionBridgeState>();
    ctx.bridge_runtime = std::make_unique<RuntimeFlags>();

    // Unsaved crash buffers are offered before anything else can start a
    // capture; the functions stay for the settings' "Check unsaved logs".
    run_recovery_step(have_pdf);
    // Hidden temporaries that saves killed an hour or more ago left behind.
    try {
        remove_stale_output_temporaries(current_save_dir(config_values().save_directory));
    } catch (const std::exception& e) {
        log_warning("stale temporaries sweep skipped", {{"error", e.what()}});
    }
    // Opt-in: nothing leaves the machine unless the user enabled the check.
    try {
        run_startup_update_check();
    } catch (const std::exception& e) {
        log_warning("update check skipped", {{"error", e.what()}});
    }

    const auto& cfg = config_values();
    // A setting made of blanks counts as unset, here and for the profile name below.
    if (cfg.chrome_user_data_dir && !trim(*cfg.chrome_user_data_dir).empty())
        ctx.extension.user_data_dir = trim(*cfg.chrome_user_data_dir);
    else
        ctx.extension.user_data_dir = state_dir() / "chrome_user_data";
    std::error_code ec;
    // The error_code overload reports a failure without throwing, so a folder that cannot be
    // created does not stop the start.
    fs::create_directories(ctx.extension.user_data_dir, ec);
    ctx.extension.profile_dir =
        cfg.chrome_profile && !trim(*cfg.chrome_profile).empty() ? trim(*cfg.chrome_profile) : "Default";

    ctx.local_extension_dir = resolve_local_extension_dir();
    try {
        // Needs the data folder and profile name set above, because it is given ctx.extension.
        auto [enabled, reason] = resolve_external_extension_mode(ctx.local_extension_dir, ctx.extension);
        ctx.external_extension_mode = enabled;
        ctx.external_extension_mode_reason = reason;
    } catch (...) {
        log_swallowed_exception("Ignored failure in bootstrap_app");
        // Both fields are set again, so a failed check leaves external mode off with a reason that
        // shows up in the log line below.
        ctx.external_extension_mode = false;
        ctx.external_extension_mode_reason = "fallback_default";
    }
    log_info("Chrome launch config",
             {{"user_data_dir", ctx.extension.user_data_dir.string()},
              {"profile_directory", ctx.extension.profile_dir},
              {"custom_ua", cfg.custom_ua.value_or("")},
              {"local_extension_dir", ctx.local_extension_dir ? ctx.local_extension_dir->string() : ""},
              {"external_extension_mode", ctx.external_extension_mode ? "True" : "False"},
              {"external_extension_mode_reason", ctx.external_extension_mode_reason},
              {"startup_silence_seconds", get_env("STARTUP_SILENCE_SECONDS").value_or("5")},
              {"human_check_pause_seconds", get_env("HUMAN_CHECK_PAUSE_SECONDS").value_or("180")}});
    // The cache starts empty, so make_last_url_ops leaves the stored address to be read on first
    // use.
    ctx.runtime = std::make_shared<ClaudeAppRuntime>();
    log_info("Skip Chrome launch (chrome lifecycle = user)");
    ctx.last_url = make_last_url_ops(ctx.runtime);
    return ctx;
}

}  // namespace ludra::claude
