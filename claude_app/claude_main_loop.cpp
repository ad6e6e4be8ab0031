// SPDX-License-Identifier: MIT
#include "claude_app/claude_main_loop.hpp"

#include "claude_app/claude_identity.hpp"
#include "claude_app/early_bootstrap.hpp"
#include "core/browser/chrome_process.hpp"
#include "core/base/config_values.hpp"
#include "core/render/html/html_render.hpp"
#include "core/i18n/i18n.hpp"
#include "core/import/import_addon.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/realtime_capture.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/save/scroll_snap.hpp"
#include "core/save/widget_loop.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/renderers.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace ludra::claude {
namespace fs = std::filesystem;

namespace {

// The Claude edition's own screen operations: its extension guides. Messages
// and the rest are the headless ones until the dialogs layer wraps these.
class ClaudeUiOperations : public UiOperations {
public:
    // The context is taken by value and moved in, so the guide works on its own copy and does not
    // depend on the caller's object staying alive.
    explicit ClaudeUiOperations(ExtensionContext extension) : extension_(std::move(extension)) {}
    // The full qualification reaches the free function. The bare name would find this member again
    // and recurse without end.
    void show_bridge_extension_disabled_dialog() override { ::ludra::claude::show_bridge_extension_disabled_dialog(); }
    void show_extension_setup_guide_if_needed() override {
        ::ludra::claude::show_extension_setup_guide_if_needed(extension_);
    }

private:
    ExtensionContext extension_;
};

}  // namespace

// Builds a fresh value on each call. app_main also uses it for the vendor name before the save
// pipeline exists.
EditionInfo claude_edition() {
    EditionInfo e;
    e.vendor_name = "claude";
    e.package_name = "claude_ludra";
    e.default_title = "Claude_Conversation";
    // The first group is the conversation id: "/chat/ab12-cd?x=1" gives "ab12-cd", because "?" is
    // outside the character set.
    e.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
    e.crash_buffer_subdir = "Claude_Ludra/buffer";
    e.crash_buffer_name = "claude";
    e.bridge_runtime_max_age = 8.5;
    e.bridge_action_max_age = 2.5;
    e.realtime_request_timeout = 7.0;
    e.snapshot_timeout = 2.5;
    e.enable_synth_index_reset = true;
    e.is_temporary_chat_url = [](std::string_view u) { return is_temporary_chat_url(u); };
    e.is_restorable_chat_url = [](std::string_view u) { return is_restorable_chat_url(u); };
    e.detect_project_from_title = [](std::string_view t) { return detect_project_from_title(t); };
    e.default_local_extension_dir = [] { return default_local_extension_dir(); };
    return e;
}

// Without PDF support render_pdf stays empty, so code that uses these services has to test it
// before a call.
RenderServices claude_render_services(bool have_pdf) {
    RenderServices r;
    r.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
    r.render_text = [](const RenderArgs& a) { return render_text(a); };
    r.render_html = [](const RenderArgs& a) { return render_html(a); };
    if (have_pdf) {
        r.render_pdf = [](const RenderArgs& a, const fs::path& out) {
            try {
                render_pdf(a, out);
            } catch (const PdfSupportError& e) {
                // Translates the renderer's own error type into the one the save side knows. Other
                // exceptions pass through unchanged.
                throw PdfUnavailableError(e.what());
            }
        };
    }
    return r;
}

// The scroll capture window collects a screen every 2.5 s; the browser tests
// (test mode only) may ask for a shorter step with LUDRA_TEST_SCROLL_COLLECT_MS.
ScrollSnapWindowOptions scroll_snap_window_options() {
    ScrollSnapWindowOptions options;
    if (!is_test_mode()) return options;
    const auto v = get_env("LUDRA_TEST_SCROLL_COLLECT_MS");
    if (!v) return options;
    char* end = nullptr;
    const long ms = std::strtol(v->c_str(), &end, 10);
    // The whole text must be a number from 100 to 10000. "250" is taken; "250ms" fails because end
    // stops at "m", an empty text because end never moves, and "50" by range. A number too large
    // for long is clamped by strtol and fails the upper bound. A refused value leaves the defaults
    // in place.
    if (end == v->c_str() || *end != '\0' || ms < 100 || ms > 10000) return options;
    options.collect_ms = static_cast<int>(ms);
    options.first_collect_ms = static_cast<int>(ms);
    return options;
}

// The order matters: the edition, the settings loader and the merge function are set before the
// capture functions below copy them.
VendorSpec build_claude_vendor_spec(bool have_pdf, const ExtensionContext& extension) {
    VendorSpec s;
    s.edition = claude_edition();
    s.render = claude_render_services(have_pdf);
    s.ui = std::make_shared<ClaudeUiOperations>(extension);
    s.settings_store_load = [] { return load_settings(); };
    s.current_save_dir_impl = [](const fs::path& def) { return current_save_dir(def); };
    s.capture.merge_scroll_snap_batches = [](const std::vector<MessageList>& b) { return merge_scroll_snap_batches(b); };
    // Holds its own copy of the merge function, so replacing the one in the spec later does not
    // change this capture. The window options are worked out anew for each capture.
    s.capture.scroll_snap = [merge = s.capture.merge_scroll_snap_batches](BridgeSaveSession& session,
                                                                          const BridgeContext& bridge) {
        return acquire_scroll_snap_snapshot_impl(session, bridge, merge, scroll_snap_window_options());
    };
    // The edition and the loader are copied into this function, and the two inner ones refer to
    // those copies. That way nothing points back into the local spec, which is returned by value.
    s.capture.realtime = [edition = s.edition, load = s.settings_store_load](BridgeSaveSession& session,
                                                                          const BridgeContext& bridge) {
        return acquire_realtime_snapshot_impl(
            session, bridge, [&] { return build_crash_buffer_manager(edition, load); },
            [&](const std::string& url) { return extract_conv_id_from_url(url, edition); });
    };
    return s;
}

// Both outputs are replaced as a whole first and then filled in; a field set before the assignment
// would be lost. The bridge context holds plain pointers into app, so app must outlive it.
void build_save_contexts(const ClaudeAppContext& app, const VendorSpec& spec, BridgeContext& b, SaveContext& s) {
    b = make_bridge_context(spec);
    b.receiver = app.receiver;
    b.bridge_state = app.bridge_state.get();
    b.bridge_runtime = app.bridge_runtime.get();
    b.external_extension_mode = app.external_extension_mode;
    b.persist_last_url = app.last_url.persist_last_url;
    b.sync_last_url_from_page = app.last_url.sync_last_url_from_page;
    // Copied so that the check does not refer to app.
    auto ext = app.extension;
    b.profile_has_installed_bridge_extension = [ext] { return profile_has_installed_bridge_extension(ext); };
    b.local_extension_dir = app.local_extension_dir;

    s = make_save_context(spec);
    auto dir_fn = spec.current_save_dir_impl;
    // The configured folder is looked up on each call instead of being fixed here.
    s.current_save_dir = [dir_fn] { return dir_fn(config_values().save_directory); };
}

namespace {

// Remembers where the user's Chrome window was (outside external mode), as
// "chrome_main" in the window geometry store.
void store_chrome_placement(ClaudeAppContext& app) {
    // In external mode no window position is recorded at all.
    if (app.external_extension_mode) return;
    try {
        auto placement = get_chrome_window_placement(app.extension.user_data_dir);
        if (!placement) return;
        app.runtime->chrome_width = placement->w;
        app.runtime->chrome_height = placement->h;
        app.runtime->chrome_x = placement->x;
        app.runtime->chrome_y = placement->y;
        // Reads the full settings, changes just the "chrome_main" entries and writes everything
        // back, so the places of other windows survive.
        auto settings = load_settings();
        bool changed = false;
        if (placement->w > 0 && placement->h > 0) {
            auto& geoms = settings["WINDOW_GEOMETRIES"];
            // A value of another type is replaced by an empty object, because the JSON library
            // throws when a text key is used on a non-object.
            if (!geoms.is_object()) geoms = nlohmann::ordered_json::object();
            // A window of 1280 by 800 at x 40, y -10 becomes "1280x800+40+-10": the plus sign is a
            // fixed separator and a negative position keeps its own sign.
            geoms["chrome_main"] = std::to_string(placement->w) + "x" + std::to_string(placement->h) + "+" +
                                   std::to_string(placement->x) + "+" + std::to_string(placement->y);
            changed = true;
        }
        // Another state leaves the remembered one as it was.
        if (placement->state == "maximized" || placement->state == "normal") {
            auto& states = settings["WINDOW_STATES"];
            if (!states.is_object()) states = nlohmann::ordered_json::object();
            states["chrome_main"] = placement->state;
            changed = true;
        }
        if (changed) save_settings(settings);
    } catch (...) {
        log_swallowed_exception("Ignored failure in store_chrome_placement");
    }
}

}  // namespace

int run_main_loop(ClaudeAppContext& app, const DialogOps& dialogs, std::function<bool()> should_quit,
                  std::unique_ptr<ImportAddon> import_addon) {
    VendorSpec spec = build_claude_vendor_spec(app.have_pdf, app.extension);
    // Must come before build_save_contexts, which makes both contexts from the spec and would
    // otherwise miss what the dialogs layer put into it.
    if (dialogs.install) dialogs.install(spec, app.receiver);
    BridgeContext bridge;
    SaveContext save;
    build_save_contexts(app, spec, bridge, save);
    ensure_dir(save.current_save_dir());

    MainLoopDeps deps;
    deps.receiver = app.receiver;
    deps.bridge_state = app.bridge_state.get();
    deps.runtime = app.bridge_runtime.get();
    deps.bridge = &bridge;
    deps.save = &save;
    deps.spec = &spec;
    deps.before_stop = [&app] { store_chrome_placement(app); };
    // Declared after spec, bridge and save, to which deps points, so it is destroyed before them.
    MainLoop loop(deps);
    loop.init_widget_state_push();
    loop.start_renderer_warmup();
    if (!app.receiver) log_warning("Running without the local receiver: the extension cannot reach the program");
    try {
        // Routes installed when the receiver started now get the save contexts. Without them the
        // add-on is set up here. A failure is logged and the main loop still starts without it
        // being ready.
        if (import_addon) import_addon->attach(save, spec, app.bridge_runtime.get());
        else import_addon = setup_import_addon(app.receiver, save, spec, app.bridge_runtime.get(), dialogs.pick_zip);
    } catch (const std::exception& e) {
        log_error("import addon setup failed", {{"error", utf8_prefix(e.what(), 300)}});
    }

    // One round of main-thread work, run by the timer and by the wake-up below. The quit question
    // comes first, so a requested stop begins no new work. It refers to this function's locals and
    // must not run after the function returns.
    auto cycle = [&] {
        if (should_quit && should_quit()) {
            QCoreApplication::quit();
            return;
        }
        if (import_addon) import_addon->pump_main_thread_calls();
        if (!loop.run_cycle()) QCoreApplication::quit();
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, cycle);
    // The signal handler in app_main only sets a flag, so this poll is also what notices a request
    // to quit, within about 100 ms while the thread is idle.
    timer.start(100);
    // A click is taken at once, not at the next poll: the receiver wakes the
    // main thread (one queued call at a time) when a widget action arrives.
    struct Wake {
        std::atomic<bool> pending{false};
        std::function<void()> cycle;  // touched on the main thread only
    };
    // Shared with the listener and the queued calls, so a call still waiting in the event queue
    // finds a valid object even after this function has returned.
    auto wake = std::make_shared<Wake>();
    wake->cycle = cycle;
    if (app.receiver) {
        app.receiver->set_action_listener([wake] {
            // exchange returns the old value: the first action sees false and queues a call, and
            // further ones see true and leave, until that call has started.
            if (wake->pending.exchange(true)) return;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [wake] {
                    // Cleared before the cycle runs, so an action that arrives during it queues
                    // another call. Clearing it afterwards would leave that action waiting for the
                    // next timer tick.
                    wake->pending = false;
                    // Empty once the shutdown below has begun; a late call then does nothing.
                    if (wake->cycle) wake->cycle();
                },
                Qt::QueuedConnection);
        });
    }
    int status = 0;
    try {
        status = QCoreApplication::exec();
    } catch (...) {
        // An exception out of the event loop still detaches the listener and runs the final steps
        // before it travels on.
        wake->cycle = nullptr;
        if (app.receiver) app.receiver->set_action_listener({});
        loop.run_finally_chain();
        throw;
    }
    // The timer and the wake-up are silenced before the final steps, so no cycle can start while
    // these run.
    timer.stop();
    wake->cycle = nullptr;
    if (app.receiver) {
        app.receiver->set_action_listener({});
        // The receiver is shared with app and outlives this function, so it must not keep handlers
        // that lead to objects destroyed on return.
        app.receiver->set_extra_router({});
    }
    loop.run_finally_chain();
    return status;
}

}  // namespace ludra::claude
