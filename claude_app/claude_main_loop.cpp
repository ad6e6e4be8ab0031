// SPDX-License-Identifier: MIT
#include "claude_app/claude_main_loop.hpp"

#include "claude_app/claude_identity.hpp"
#include "claude_app/early_bootstrap.hpp"
#include "core/browser/chrome_process.hpp"
#include "core/base/config_values.hpp"
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/widget_loop.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/renderers.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QTimer>

namespace ludra::claude {
namespace fs = std::filesystem;

VendorSpec build_claude_vendor_spec(bool have_pdf) {
    VendorSpec s;
    s.vendor_name = "claude";
    s.package_name = "claude_ludra";
    s.default_title = "Claude_Conversation";
    s.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
    s.crash_buffer_subdir = "Claude_Ludra/buffer";
    s.crash_buffer_name = "claude";
    s.bridge_runtime_max_age_seconds = 8.5;
    s.bridge_action_max_age_seconds = 2.5;
    s.realtime_bridge_request_timeout_seconds = 7.0;
    s.extension_snapshot_timeout_seconds = 2.5;
    s.enable_synth_index_reset = true;
    s.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
    s.render_text = [](const RenderArgs& a) { return render_text(a); };
    s.render_html = [](const RenderArgs& a) { return render_html(a); };
    s.have_pdf = have_pdf;
    if (have_pdf) {
        s.render_pdf = [](const RenderArgs& a, const fs::path& out) {
            try {
                render_pdf(a, out);
            } catch (const PdfSupportError& e) {
                throw PdfUnavailableError(e.what());
            }
        };
    }
    s.settings_store_load = [] { return load_settings(); };
    s.current_save_dir_impl = [](const fs::path& def) { return current_save_dir(def); };
    s.default_local_extension_dir = [] { return default_local_extension_dir(); };
    s.show_bridge_extension_disabled_dialog = [] { show_bridge_extension_disabled_dialog(); };
    s.show_pdf_dependency_warning = [] {
        show_win_message(t("pdf.warn.title", "Ludra"), t("pdf.warn.message"), 48);
    };
    s.show_no_messages_notice = [] { show_win_message(t("ok.title", "Ludra"), t("no_messages_found.body"), 64); };
    return s;
}

void build_save_contexts(const ClaudeAppContext& app, const VendorSpec& spec, BridgeContext& b, SaveContext& s) {
    b.receiver = app.receiver;
    b.bridge_state = app.bridge_state.get();
    b.bridge_runtime = app.bridge_runtime.get();
    b.external_extension_mode = app.external_extension_mode;
    b.runtime_max_age = spec.bridge_runtime_max_age_seconds;
    b.action_max_age = spec.bridge_action_max_age_seconds;
    b.realtime_request_timeout = spec.realtime_bridge_request_timeout_seconds;
    b.snapshot_timeout = spec.extension_snapshot_timeout_seconds;
    b.default_title = spec.default_title;
    b.persist_last_url = app.last_url.persist_last_url;
    b.sync_last_url_from_page = app.last_url.sync_last_url_from_page;
    b.show_ui_messagebox = [](const std::string& kind, const std::string& title, const std::string& message) {
        unsigned flags = kind == "showerror" ? 16 : kind == "showwarning" ? 48 : 64;
        show_win_message(title, message, flags);
    };
    b.show_bridge_extension_disabled_dialog = spec.show_bridge_extension_disabled_dialog;
    auto ext = app.extension;
    b.show_extension_setup_guide_if_needed = [ext] { show_extension_setup_guide_if_needed(ext); };
    b.is_restorable_chat_url = [](std::string_view u) { return is_restorable_chat_url(u); };
    b.default_local_extension_dir = spec.default_local_extension_dir;
    b.profile_has_installed_bridge_extension = [ext] { return profile_has_installed_bridge_extension(ext); };
    b.local_extension_dir = app.local_extension_dir;

    s.is_temporary_chat_url = [](std::string_view u) { return is_temporary_chat_url(u); };
    s.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
    s.show_pdf_dependency_warning = spec.show_pdf_dependency_warning;
    s.confirm_title_prompt = spec.confirm_title_prompt;
    s.render_markdown = spec.render_markdown;
    s.render_html = spec.render_html;
    s.render_text = spec.render_text;
    s.render_pdf = spec.render_pdf;
    s.have_pdf = spec.have_pdf;
    auto dir_fn = spec.current_save_dir_impl;
    s.current_save_dir = [dir_fn] { return dir_fn(config_values().save_directory); };
    s.ensure_dir = [](const fs::path& d) { ensure_dir(d); };
}

namespace {

// Remembers where the user's Chrome window was (outside external mode), as
// "chrome_main" in the window geometry store.
void store_chrome_placement(ClaudeAppContext& app) {
    if (app.external_extension_mode) return;
    try {
        auto placement = get_chrome_window_placement(app.extension.user_data_dir);
        if (!placement) return;
        app.runtime->chrome_width = placement->w;
        app.runtime->chrome_height = placement->h;
        app.runtime->chrome_x = placement->x;
        app.runtime->chrome_y = placement->y;
        auto settings = load_settings();
        bool changed = false;
        if (placement->w > 0 && placement->h > 0) {
            auto& geoms = settings["WINDOW_GEOMETRIES"];
            if (!geoms.is_object()) geoms = nlohmann::ordered_json::object();
            geoms["chrome_main"] = std::to_string(placement->w) + "x" + std::to_string(placement->h) + "+" +
                                   std::to_string(placement->x) + "+" + std::to_string(placement->y);
            changed = true;
        }
        if (placement->state == "maximized" || placement->state == "normal") {
            auto& states = settings["WINDOW_STATES"];
            if (!states.is_object()) states = nlohmann::ordered_json::object();
            states["chrome_main"] = placement->state;
            changed = true;
        }
        if (changed) save_settings(settings);
    } catch (...) {
    }
}

}  // namespace

int run_main_loop(ClaudeAppContext& app, const DialogOps& dialogs, std::function<bool()> should_quit) {
    VendorSpec spec = build_claude_vendor_spec(app.have_pdf);
    BridgeContext bridge;
    SaveContext save;
    build_save_contexts(app, spec, bridge, save);
    if (dialogs.install) dialogs.install(spec, bridge, save);
    ensure_dir(save.current_save_dir());

    MainLoopDeps deps;
    deps.receiver = app.receiver;
    deps.bridge_state = app.bridge_state.get();
    deps.runtime = app.bridge_runtime.get();
    deps.bridge = &bridge;
    deps.save = &save;
    deps.spec = &spec;
    deps.before_stop = [&app] { store_chrome_placement(app); };
    MainLoop loop(deps);
    loop.init_widget_state_push();
    loop.start_renderer_warmup();
    if (!app.receiver) log_warning("Running without the local receiver: the extension cannot reach the program");

    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (should_quit && should_quit()) {
            QCoreApplication::quit();
            return;
        }
        if (!loop.run_cycle()) QCoreApplication::quit();
    });
    timer.start(100);
    int status = 0;
    try {
        status = QCoreApplication::exec();
    } catch (...) {
        loop.run_finally_chain();
        throw;
    }
    timer.stop();
    loop.run_finally_chain();
    return status;
}

}  // namespace ludra::claude
