// SPDX-License-Identifier: MIT
#include "core/save/widget_loop.hpp"

#include "core/render/code_highlight.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/i18n/i18n.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/base/logger.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>


namespace ludra {
using json = nlohmann::json;

// Connects the browser widget to the save pipeline. Each run_cycle call feeds receiver events to
// the bridge state, then hands at most one widget action to dispatch, which starts a save, opens
// the settings or toggles a flag. Save failures travel back as exceptions to run_cycle, which logs
// them and shows an error box. in_dispatch_ keeps nested cycles idle while a handler runs, and
// ended_ makes the end permanent. A separate thread warms up the renderers, and run_finally_chain
// winds it down before it stops the receiver.
MainLoop::MainLoop(MainLoopDeps deps) : d_(std::move(deps)) {}

MainLoop::~MainLoop() {
    // Zero means no listener was registered, which is so when init_widget_state_push found no
    // receiver.
    if (lang_listener_) remove_lang_listener(lang_listener_);
    join_renderer_warmup();
}

void MainLoop::join_renderer_warmup() {
    // Joining a thread that is not joinable throws, so this test lets the destructor, the final
    // chain and a new warm-up all call here in any order.
    if (warmup_.joinable()) warmup_.join();
}

// The chosen theme as the settings mirror it into the environment.
std::string MainLoop::theme_for_widget() {
    // The environment wins over the settings file, and a value of blanks counts as unset in both.
    std::string theme = trim(get_env("LUDRA_TTK_THEME").value_or(""));
    if (theme.empty()) {
        try {
            theme = trim(setting_text("LUDRA_TTK_THEME").value_or(""));
        } catch (...) {
            // An unreadable settings file leaves the default theme.
        }
    }
    return theme.empty() ? "flatly" : theme;
}

// The widget follows the program's theme: a change goes out with the next answer.
void MainLoop::push_theme_if_changed() {
    if (!d_.receiver) return;
    // Only the environment here: the settings mirror a change into it, and
    // the file is not read ten times a second.
    std::string theme = trim(get_env("LUDRA_TTK_THEME").value_or(""));
    // An empty variable leaves the widget with the theme it was last given; an unchanged one sends
    // nothing.
    if (theme.empty() || theme == widget_theme_) return;
    widget_theme_ = theme;
    d_.receiver->set_widget_state(json{{"theme", theme}});
}

// Sends the full state once; later pushes carry just the key that changed. The theme is remembered
// so that push_theme_if_changed can compare against it.
void MainLoop::init_widget_state_push() {
    if (!d_.receiver) return;
    widget_theme_ = theme_for_widget();
    // On when the setting is absent or unreadable, the same default handle_widget_toggle_topmost
    // starts from.
    bool topmost = true;
    try {
        if (auto v = setting_bool("DIALOG_TOPMOST")) topmost = *v;
    } catch (...) {
        log_swallowed_exception("Ignored failure in init_widget_state_push");
    }
    json state = {
        {"lang", get_lang()},
        {"capabilities",
         {{"realtime", d_.spec ? d_.spec->edition.capability_realtime : true},
          {"toggle_topmost", d_.spec ? d_.spec->edition.capability_toggle_topmost : true}}},
        {"realtime_state", false},
        {"dialog_topmost", topmost},
        {"theme", widget_theme_},
    };
    d_.receiver->set_widget_state(state);
    // The listener holds neither the receiver's lifetime nor `this`: once the receiver is gone,
    // lock() gives null and a language change does nothing.
    std::weak_ptr<LocalReceiver> weak = d_.receiver;
    lang_listener_ = add_lang_listener([weak](const std::string& lang) {
        if (auto r = weak.lock()) r->set_widget_state(json{{"lang", lang}});
    });
}

// Returns false when the loop should end. The hook, the event intake and the action drain each
// swallow their own failures, so one failing step does not stop the cycle.
bool MainLoop::run_cycle() {
    if (ended_) return false;
    if (in_dispatch_) return true;  // a modal wait inside a handler: nothing re-enters
    try {
        if (d_.per_cycle_hook) d_.per_cycle_hook();
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_cycle");
    }
    try {
        if (d_.receiver && d_.bridge_state) {
            d_.bridge_state->ingest(d_.receiver->drain_events());
            // The flag is shared, and the headless wait in handle_widget_save_pending also leaves
            // when it is set.
            if (d_.bridge_state->latest_tab_event() && d_.runtime) d_.runtime->tab_closed = true;
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_cycle");
    }
    // Checked before the widget's actions are drained, so actions still queued when the tab closes
    // are not run.
    if (d_.runtime && d_.runtime->tab_closed) {
        ended_ = true;
        return false;
    }
    if (!d_.receiver) return true;
    try {
        push_theme_if_changed();
    } catch (...) {
        // The widget keeps its colours until the next cycle.
    }
    std::vector<ReceiverEvent> actions;
    try {
        actions = d_.receiver->drain_widget_actions();
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_cycle");
    }
    if (actions.empty()) return true;
    ReceiverEvent first = actions.front();
    // Of three queued actions, the first is dispatched and two are logged as discarded. They are
    // still passed on, because a pending save may find its "widget_save_open" among them.
    std::vector<ReceiverEvent> others(actions.begin() + 1, actions.end());
    if (!others.empty())
        log_info("Discard duplicate widget actions in initial drain", {{"count", std::to_string(others.size())}});
    // A handler may open a dialog that keeps calling run_cycle; those calls return true at the top
    // until this is reset.
    in_dispatch_ = true;
    try {
        dispatch(first, others);
    } catch (const std::exception& e) {
        // A failing handler (an unwritable output file) ends this dispatch only.
        log_error("Widget action failed", {{"event", first.event}, {"error", utf8_prefix(e.what(), 600)}});
        if (d_.spec)
            d_.spec->ui->show_message(MessageKind::Error, t("ok.title", "Ludra"),
                                      fill(t("save.failed.body"), {{"error", e.what()}}));
    } catch (...) {
        log_error("Widget action failed", {{"event", first.event}});
    }
    in_dispatch_ = false;
    try {
        // Clicks made while the handler ran are thrown away; otherwise the next cycle would start
        // another save from them.
        auto late = d_.receiver->drain_widget_actions();
        if (!late.empty())
            log_info("Discard widget actions queued during dispatch", {{"count", std::to_string(late.size())}});
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_cycle");
    }
    return !ended_;
}

void MainLoop::save(SaveMode mode, const std::shared_ptr<const json>& pushed) {
    if (!d_.bridge || !d_.save || !d_.spec) return;
    // Passed by pointer, so what the save recorded before it threw can still be read in the
    // handler below.
    SaveReport report;
    bool ok = false;
    try {
        ok = save_once_impl(*d_.bridge, *d_.save, d_.spec->capture, mode, pushed, &report);
    } catch (const std::exception& e) {
        // The failure box says where the capture is: waiting for the next start.
        if (!report.capture_kept_for_recovery) throw;
        // Keeps the original cause and adds where the capture is; run_cycle shows the combined
        // text in its error box.
        throw std::runtime_error(std::string(e.what()) + "\n\n" + t("capture.kept_for_recovery"));
    }
    // No completion notice without success; a save that ends this way has nothing more to say
    // here.
    if (!ok) return;
    std::string note = report.completion_note;
    if (!report.files_written && report.capture_kept_for_recovery)
        note += (note.empty() ? "" : "\n\n") + t("capture.kept_for_recovery");
    // Called with an empty note too, since the notice itself tells the user that the save is done.
    d_.spec->ui->show_save_complete_notice(note);
}

void MainLoop::dispatch(const ReceiverEvent& action, const std::vector<ReceiverEvent>& others) {
    const std::string& ev = action.event;
    // Only these actions bring open dialogs to the front; toggling topmost, a late failure report
    // and unknown events leave them alone.
    bool known = ev == "widget_save_open" || ev == "widget_save_pending" || ev == "widget_settings" ||
                 ev == "widget_scroll_snap" || ev == "widget_toggle_realtime";
    if (known && d_.spec) {
        try {
            d_.spec->ui->lift_all_dialog_roots();
        } catch (...) {
            log_swallowed_exception("The open dialogs could not be lifted");
        }
    }
    if (ev == "widget_save_open") {
        save(SaveMode::Save, extract_widget_save_open_snapshot(action));
    } else if (ev == "widget_save_pending") {
        handle_widget_save_pending(others);
    } else if (ev == "widget_settings") {
        // Caught here so that a settings failure is only logged and does not reach run_cycle,
        // whose box speaks of a failed save.
        try {
            if (d_.spec) d_.spec->ui->show_settings_panel();
        } catch (const std::exception& e) {
            log_warning("widget_settings dispatch failed", {{"error", utf8_prefix(e.what(), 600)}});
        }
    } else if (ev == "widget_scroll_snap") {
        // No snapshot is passed: both capture modes gather the conversation themselves.
        save(SaveMode::ScrollSnap, nullptr);
    } else if (ev == "widget_toggle_realtime") {
        save(SaveMode::Realtime, nullptr);
    } else if (ev == "widget_toggle_topmost") {
        handle_widget_toggle_topmost();
    } else if (ev == "widget_save_failed") {
        // Outside a pending wait there is nothing to end.
        log_info("widget_save_failed without a pending wait", {{"reason", widget_save_failed_reason(action)}});
    } else {
        log_info("Unknown widget action", {{"event", ev}});
    }
}

void MainLoop::handle_widget_save_pending(const std::vector<ReceiverEvent>& others) {
    const int limit_ms = 300000;
    SavePendingResult result;
    // Holds its own share of the receiver, so the dialog can keep polling through it; without a
    // receiver it yields no actions.
    WidgetActionSource source = [r = d_.receiver] {
        return r ? r->drain_widget_actions() : std::vector<ReceiverEvent>{};
    };
    std::optional<SavePendingResult> shown;
    if (d_.spec) shown = d_.spec->ui->show_save_pending_dialog(source, others, limit_ms, 300);
    if (shown) {
        result = std::move(*shown);
    } else {
        // No window: wait for the announced "widget_save_open" among the actions.
        result.outcome = SavePendingOutcome::Timeout;
        // Takes the first open or failed action in arrival order and ignores the rest of the
        // batch; returns whether the wait is over.
        auto look = [&](const std::vector<ReceiverEvent>& batch) {
            for (const auto& a : batch) {
                if (a.event == "widget_save_open") {
                    result.outcome = SavePendingOutcome::Open;
                    result.snapshot = extract_widget_save_open_snapshot(a);
                    return true;
                }
                if (a.event == "widget_save_failed") {
                    result.outcome = SavePendingOutcome::Failed;
                    result.reason = widget_save_failed_reason(a);
                    return true;
                }
            }
            return false;
        };
        // These actions have already been drained, and the source will not deliver them again, so
        // they must be looked at before waiting.
        if (!look(others)) {
            // The steady clock keeps the five-minute limit unaffected by changes to the system
            // time.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
            while (std::chrono::steady_clock::now() < end) {
                if (look(source())) break;
                // Leaves the outcome at Timeout, so a closed tab is logged as a timeout and
                // nothing is saved.
                if (d_.runtime && d_.runtime->tab_closed) break;
                // With this pause the five minutes allow at most about 3000 polls.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    if (result.outcome == SavePendingOutcome::Open) {
        save(SaveMode::Save, result.snapshot);
    } else if (result.outcome == SavePendingOutcome::Timeout) {
        log_warning("widget_save_pending dialog timeout", {{"timeout_ms", std::to_string(limit_ms)}});
    } else if (result.outcome == SavePendingOutcome::Failed) {
        // The page already told the user why; nothing is saved.
        log_warning("widget_save_pending ended: the extension could not deliver the conversation",
                    {{"reason", utf8_prefix(result.reason, 200)}});
    } else if (result.outcome == SavePendingOutcome::Cancelled) {
        log_info("widget_save_pending wait closed by the user");
    } else {
        log_warning("widget_save_pending dialog error", {{"reason", utf8_prefix(result.reason, 600)}});
    }
}

void MainLoop::handle_widget_toggle_topmost() {
    try {
        // An unset value counts as on, so the first toggle turns topmost off.
        bool current = true;
        if (auto v = setting_bool("DIALOG_TOPMOST")) current = *v;
        bool next = !current;
        // Stored first: if this throws, neither the dialogs nor the widget are told of a state
        // that was not kept.
        apply_setting("DIALOG_TOPMOST", nlohmann::ordered_json(next));
        if (d_.spec) d_.spec->ui->apply_topmost_to_all(next);
        if (d_.receiver) d_.receiver->set_widget_state(json{{"dialog_topmost", next}});
        log_info("widget_toggle_topmost", {{"new", next ? "True" : "False"}});
    } catch (const std::exception& e) {
        log_warning("widget_toggle_topmost dispatch failed", {{"error", utf8_prefix(e.what(), 600)}});
    }
}

void MainLoop::run_finally_chain() {
    // Makes a second call harmless; the flag is set before the work, so a chain that failed midway
    // is not repeated either.
    if (finally_done_) return;
    finally_done_ = true;
    // The end does not wait for the warm-up: what it has not begun is
    // skipped, and an engine still loading its script is interrupted.
    *warmup_stop_ = true;
    // Must come before the join: the warm-up thread ends by waiting for the math engine, and
    // joining first would sit through its whole load.
    math::shutdown_shared_math_typesetter();
    join_renderer_warmup();
    try {
        // Runs while the receiver is still up; its failure does not keep the receiver from being
        // stopped.
        if (d_.before_stop) d_.before_stop();
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_finally_chain");
    }
    try {
        if (d_.receiver) d_.receiver->stop();
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_finally_chain");
    }
}

// Builds a small conversation whose answer holds one fenced block per listed language, so a single
// rendering passes through the code path of each.
MessageList renderer_warmup_messages() {
    MessageList msgs;
    msgs.push_back(MessageRecord{.role = "user", .text = "warmup"});
    std::string text = "warmup";
    for (const char* lang : {"python", "javascript", "typescript", "jsx", "tsx", "html", "css", "json",
                             "yaml", "bash", "shell", "sql", "java", "c", "cpp", "csharp", "go", "rust",
                             "php", "ruby", "xml", "markdown", "kotlin", "swift"}) {
        text += "\n\n```" + std::string(lang) + "\nx\n```";
    }
    msgs.push_back(MessageRecord{.role = "assistant", .text = text});
    return msgs;
}

void MainLoop::start_renderer_warmup() {
    if (!d_.spec) return;
    RenderServices render = d_.spec->render;  // the thread owns what it uses
    // Assigning to a std::thread that is still joinable ends the program, so an earlier warm-up is
    // waited for first.
    join_renderer_warmup();
    // Captures copies and the shared stop flag, not `this`. The flag is read between the stages; a
    // stage already running is not cut short by it.
    warmup_ = std::thread([render, stop = warmup_stop_] {
        platform::set_current_thread_name("ludra_renderer_wa");
        // The math engine loads on its own thread beside the other warm-ups.
        std::future<math::Typeset> math_ready;
        try {
            // If this throws, the future stays invalid, and the test at the end of the thread
            // skips the wait.
            math_ready = math::warm_up_math();
        } catch (...) {
            log_swallowed_exception("Ignored failure in start_renderer_warmup");
        }
        if (*stop) return;
        try {
            warm_up_code_highlighting();
        } catch (...) {
            log_swallowed_exception("Ignored failure in start_renderer_warmup");
        }
        auto msgs = renderer_warmup_messages();
        // Points at `msgs`, which lives until the thread's function ends and so covers both
        // renderings.
        RenderArgs args{"", "", "", &msgs, std::nullopt, false, nullptr};
        if (*stop) return;
        try {
            if (render.render_html) render.render_html(args);
        } catch (...) {
            log_swallowed_exception("Ignored failure in start_renderer_warmup");
        }
        if (render.have_pdf() && !*stop) {
            try {
                // The thread id in the name keeps two warm-up threads of one process from writing
                // the same file.
                auto tmp = std::filesystem::temp_directory_path() /
                           ("ludra_warmup_" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                            ".pdf");
                render.render_pdf(args, tmp);
                // The error-code form does not throw, so a file that cannot be deleted is not
                // reported as a failed warm-up.
                std::error_code ec;
                std::filesystem::remove(tmp, ec);
            } catch (const std::exception& e) {
                log_warning("renderer warmup (pdf) failed", {{"error", e.what()}});
            }
        }
        // Waiting on an invalid future is undefined, hence the test.
        if (math_ready.valid()) math_ready.wait();
    });
}

}  // namespace ludra
