// SPDX-License-Identifier: MIT
#include "core/save/snapshot_acquisition.hpp"

#include "core/i18n/i18n.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

namespace ludra {
using json = nlohmann::json;

namespace {

// Gets the conversation snapshot for one save by polling the bridge state until a page status or a
// new snapshot arrives, or a time limit passes. Each poll goes through refresh_bridge_state_impl,
// which drains the receiver into the bridge state and copies the outcome into the session:
// payload, readiness and the closed-tab mark. A request first records the newest snapshot sequence
// as a floor, and only a snapshot above that floor becomes the session's payload. The prompt loop
// waits for a status, then hands over to a capture callback or to the general path, which tries
// pushed data before asking the extension. Failures are mostly logged and turned into a message
// box or a result value.
bool is_ready_state(const std::string& s) { return s == "ready" || s == "content_ready" || s == "content_ping_ok"; }
bool is_non_conversation_state(const std::string& s) {
    return s == "unsupported_page" || s == "fetching" || s == "login_required";
}

// Sleeps on the same clock that measures the deadlines, so the wait loops and their limits advance
// together.
void sleep_step(const BridgeContext& b) { b.clock->sleep_for(b.poll_step); }

void tell(const BridgeContext& b, const char* key) { b.ui->show_message(MessageKind::Info, t("ok.title", "Ludra"), t(key)); }

void tell_not_ready(const BridgeContext& b) { b.ui->show_bridge_extension_disabled_dialog(); }

bool external_mode(const BridgeContext& b) { return bridge_external_mode(b); }

// Without an edition check no address counts as restorable, so the callers then judge a page with
// an address by its state alone.
bool restorable(const BridgeContext& b, const std::string& url) {
    return b.edition->is_restorable_chat_url && b.edition->is_restorable_chat_url(url);
}

// The box for a page that gives no snapshot (human check, not a chat, or unavailable).
void tell_for_status(const BridgeContext& b, const std::optional<StatusRecord>& status) {
    // A missing status becomes two empty strings, which match neither of the first two cases and
    // end in the general "unavailable" text.
    std::string state = status ? status_page_state(*status) : "";
    std::string url = status ? status_page_url(*status) : "";
    // The human check comes first because such a page may also have an address that is not a chat.
    // A page in state "ready" is not called "no chat" even when its address is not restorable: it
    // gets the "unavailable" text. "fetching" gives "no chat" with or without an address.
    if (state == "human_check") tell(b, "human_check.body");
    else if ((!url.empty() && !restorable(b, url) && state != "ready") || is_non_conversation_state(state))
        tell(b, "no_chat_selected");
    else
        tell(b, "extension.snapshot_unavailable.body");
}

// A snapshot that the extension could only copy from the page is saved, and
// the user hears that it may lack parts.
void warn_if_incomplete(const BridgeSaveSession& session, const BridgeContext& b) {
    if (!session.snapshot_payload) return;
    const SnapshotPayload& snap = *session.snapshot_payload;
    // Streaming alone is only logged; the user sees a box only when the snapshot is marked
    // partial.
    if (snap.streaming)
        log_info("Snapshot taken while a reply was still streaming",
                 {{"message_count", std::to_string(snap.messages.size())}});
    if (!snap.partial) return;
    log_warning("Snapshot may be incomplete",
                {{"reason", utf8_prefix(snap.partial_reason, 200)}, {"message_count", std::to_string(snap.messages.size())}});
    b.ui->show_message(MessageKind::Warning, t("ok.title", "Ludra"), t("snapshot.partial.body"));
}

std::string now_iso_utc(const Clock& clock) {
    // The time is broken down as UTC, which is what makes the fixed "+00:00" in the format true.
    // Fractions of a second are dropped. With a four-digit year the text is 25 characters plus the
    // terminator, so it fits the buffer.
    const std::tm tm = platform::utc_time(std::chrono::system_clock::to_time_t(clock.wall_now()));
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// A missing key and a value of another type both give an empty string, so callers need only one
// test before they fill in a default.
std::string text_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// External mode as decided at start, or because the extension has posted a
// page status during this run: it is installed somewhere, whatever the
// profile checks found.
bool bridge_external_mode(const BridgeContext& b) {
    // Worked out anew on each call, so the answer can change from false to true within one save,
    // as soon as a first status has been ingested. A failed read counts as not external.
    if (b.external_extension_mode) return true;
    try {
        return b.bridge_state && b.bridge_state->latest_status().has_value();
    } catch (...) {
        log_swallowed_exception("The bridge status could not be read");
        return false;
    }
}

void refresh_bridge_state_impl(BridgeSaveSession& session, const BridgeContext& b) {
    // Without a receiver or a bridge state the session stays as it is, including any payload it
    // already holds.
    if (!b.receiver || !b.bridge_state) return;
    // Events go in first because the steps below read what they leave in the bridge state. Each
    // step has its own try block, so a failure in one does not keep the later ones from running.
    try {
        b.bridge_state->ingest(b.receiver->drain_events());
    } catch (...) {
        log_swallowed_exception("Ignored failure in refresh_bridge_state_impl");
    }
    try {
        auto snap = b.bridge_state->latest_snapshot();
        // The address is passed on before the snapshot is moved into the session, and also for a
        // snapshot that is too old to become the payload.
        if (snap && !snap->url.empty() && b.persist_last_url) b.persist_last_url(snap->url);
        // With a floor of 7, snapshot 7 is ignored and 8 is taken. When nothing is above the floor
        // the payload is cleared, so a payload that did not come from the bridge state does not
        // survive a refresh.
        if (snap && snap->sequence > session.snapshot_floor_sequence) session.snapshot_payload = std::move(snap);
        else session.snapshot_payload.reset();
    } catch (...) {
        log_swallowed_exception("Ignored failure in refresh_bridge_state_impl");
        session.snapshot_payload.reset();
    }
    try {
        // The mark is only set here, not cleared; callers read it after a refresh to tell a closed
        // tab from a page that did not answer.
        if (b.bridge_state->latest_tab_event() && b.bridge_runtime) b.bridge_runtime->tab_closed = true;
    } catch (...) {
        log_swallowed_exception("Ignored failure in refresh_bridge_state_impl");
    }
    try {
        auto status = b.bridge_state->latest_status();
        if (!status) return;
        std::string state = status_page_state(*status);
        std::string url = status_page_url(*status);
        if (!url.empty() && b.sync_last_url_from_page) b.sync_last_url_from_page(url);
        // An address is enough whatever the state, and a ready state is enough without an address.
        // The time stored is that of this refresh.
        if (!url.empty() || is_ready_state(state)) {
            session.bridge_ready_for_prompt = true;
            session.bridge_ready_last_seen_monotonic = b.clock->monotonic_seconds();
        }
        std::string key = state + "|" + url;
        // Refreshes run at every poll step, so a line is written only when the pair of state and
        // address changes. Going from "fetching|" to "ready|" and back writes three lines.
        if (key != session.last_logged_bridge_status_key) {
            session.last_logged_bridge_status_key = key;
            LogContext ctx{{"page_state", state}};
            // Page details are added only while the page is still fetching. Strings are logged as
            // they are, other values as JSON text, and absent keys are left out.
            if (state == "fetching" && status->payload && status->payload->is_object()) {
                auto details = status->payload->find("details");
                if (details != status->payload->end() && details->is_object()) {
                    for (const char* k : {"observerVersion", "messageNodeCount", "loginFormPresent",
                                          "challengePresent", "mainCount", "articleCount", "documentTitle"}) {
                        auto v = details->find(k);
                        if (v != details->end()) ctx.emplace_back(k, v->is_string() ? v->get<std::string>() : v->dump());
                    }
                }
            }
            log_info("Bridge page status updated", ctx);
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in refresh_bridge_state_impl");
    }
}

std::optional<StatusRecord> wait_for_bridge_status_impl(BridgeSaveSession& session, const BridgeContext& b,
                                                        double limit) {
    // The state is read at least once, even with a limit of zero. With a limit of 6 started at
    // 100, the loop gives up at the first check at or after 106, so it can overrun by a poll step.
    const double end = b.clock->monotonic_seconds() + limit;
    std::optional<StatusRecord> last;
    for (;;) {
        refresh_bridge_state_impl(session, b);
        if (b.bridge_state) {
            auto status = b.bridge_state->latest_status(b.edition->bridge_runtime_max_age);
            if (status) {
                last = status;
                // Only a status with both state and address ends the wait early. One that has just
                // one of them is kept in last and returned at the deadline; if none was seen, the
                // result is empty.
                if (!status_page_state(*status).empty() && !status_page_url(*status).empty()) return status;
            }
        }
        if (b.clock->monotonic_seconds() >= end) return last;
        sleep_step(b);
    }
}

void request_extension_snapshot_impl(BridgeSaveSession& session, const BridgeContext& b, double limit,
                                     std::string_view command) {
    if (!b.receiver || !b.bridge_state) {
        log_info("Snapshot request skipped", {{"reason", "receiver_unavailable"}});
        return;
    }
    // The floor must be read before the command is queued: if it were read afterwards, a quick
    // answer could already be counted in it and be ignored. If the newest snapshot is 7, only 8 or
    // higher answers this request.
    session.snapshot_floor_sequence = b.bridge_state->latest_snapshot_sequence();
    session.snapshot_payload.reset();
    try {
        b.receiver->enqueue_command(command, json{{"reason", "save_once"}});
        log_info("Snapshot request enqueued", {{"command", std::string(command)}});
    } catch (...) {
        log_warning("Failed to enqueue snapshot request");
        return;
    }
    const double end = b.clock->monotonic_seconds() + limit;
    for (;;) {
        refresh_bridge_state_impl(session, b);
        if (session.snapshot_payload && session.snapshot_payload->sequence > session.snapshot_floor_sequence) {
            log_info("Snapshot received from bridge");
            return;
        }
        if (b.clock->monotonic_seconds() >= end) break;
        sleep_step(b);
    }
    // The floor stays in place after a timeout, so an answer that comes late can still be picked
    // up by the next refresh.
    session.snapshot_payload.reset();
    log_info(external_mode(b) ? "Snapshot request timed out in external extension mode"
                                       : "Snapshot request timed out with no available extraction path");
}

AcquireResult acquire_snapshot_for_mode_impl(BridgeSaveSession& session, const BridgeContext& b, SaveMode mode,
                                             const std::shared_ptr<const json>& pushed) {
    // 1. Push: the snapshot the widget action carried.
    if (pushed && pushed->is_object()) {
        // The snapshot is built in a local variable and moved into the session only at the end. A
        // standard exception on the way leaves the session's payload untouched, and the save goes
        // on with a request to the extension.
        try {
            SnapshotPayload snap;
            auto msgs = pushed->find("messages");
            snap.messages = messages_from_json(msgs != pushed->end() ? *msgs : json::array());
            if (b.bridge_state) {
                try {
                    // Waiting events are ingested first so that images which arrived with them can
                    // be filled in. A failure here does not stop the save of the pushed messages.
                    if (b.receiver) b.bridge_state->ingest(b.receiver->drain_events());
                    b.bridge_state->apply_images(snap.messages);
                } catch (...) {
                    log_swallowed_exception("Ignored failure in acquire_snapshot_for_mode_impl");
                }
            }
            snap.url = text_of(*pushed, "url");
            snap.title = text_of(*pushed, "title");
            if (snap.title.empty()) snap.title = b.edition->default_title;
            snap.project = trim(text_of(*pushed, "project"));
            snap.timestamp = text_of(*pushed, "timestamp");
            if (snap.timestamp.empty()) snap.timestamp = b.clock->format_local("%Y-%m-%d %H:%M:%S");
            auto dbg = pushed->find("debug");
            // Anything but an object is replaced by an empty object, so the lookup below always
            // has an object to search.
            snap.debug = std::make_shared<const json>(dbg != pushed->end() && dbg->is_object() ? *dbg : json::object());
            if (auto it = snap.debug->find("isTemporaryChat"); it != snap.debug->end() && it->is_boolean())
                snap.is_temporary_chat = it->get<bool>();
            read_snapshot_flags(*pushed, snap);
            snap.received_at = now_iso_utc(*b.clock);
            snap.raw_event.event = "widget_save_open";
            snap.raw_event.client_ip = "127.0.0.1";
            snap.raw_event.path = "/";
            snap.raw_event.received_at = snap.received_at;
            snap.raw_event.payload = pushed;
            log_info("PL-024 push snapshot used",
                     {{"message_count", std::to_string(snap.messages.size())}, {"mode", std::string(save_mode_name(mode))}});
            session.snapshot_payload = std::move(snap);
            return AcquireResult::Obtained;
        } catch (const std::exception& e) {
            log_warning("PL-024 push snapshot build failed, fallback to pull", {{"error", utf8_prefix(e.what(), 600)}});
        }
    }

    // 2. The extension is missing from the profile (and has not spoken this run).
    if (!external_mode(b) && !b.local_extension_dir && b.edition->default_local_extension_dir &&
        b.edition->default_local_extension_dir() && b.profile_has_installed_bridge_extension &&
        !b.profile_has_installed_bridge_extension()) {
        // Reached only when the edition offers an extension folder and the profile check says the
        // extension is absent. If either hook is not set, this stop is skipped and the request is
        // tried.
        log_info("Skip save because bridge extension is not installed");
        b.ui->show_extension_setup_guide_if_needed();
        return AcquireResult::Told;
    }

    // 3. External mode checks.
    if (external_mode(b)) {
        refresh_bridge_state_impl(session, b);
        // Realtime passes no age limit, so an old status will do; the other modes need one no
        // older than bridge_action_max_age.
        auto status = b.bridge_state ? b.bridge_state->latest_status(mode == SaveMode::Realtime ? MaxAge{} : MaxAge{b.edition->bridge_action_max_age})
                                     : std::nullopt;
        if (!status) {
            log_info("Skip snapshot request because bridge status is no longer fresh");
            tell_not_ready(b);
            return AcquireResult::Told;
        }
        std::string state = status_page_state(*status);
        std::string url = status_page_url(*status);
        if (state == "human_check") {
            log_info("Skip snapshot request due to human check state", {{"page_state", state}});
            tell(b, "human_check.body");
            return AcquireResult::Told;
        }
        // Without an address this test does not stop the save: "fetching" with no address goes on
        // to the request, while "fetching" with an address ends here. An address that is not
        // restorable is accepted only in state "ready".
        if (!url.empty() && ((!restorable(b, url) && state != "ready") || is_non_conversation_state(state))) {
            log_info("Skip snapshot request because no restorable conversation is selected", {{"page_state", state}});
            tell(b, "no_chat_selected");
            return AcquireResult::Told;
        }
    }

    // 4-5. Request.
    if (mode == SaveMode::Realtime) {
        request_extension_snapshot_impl(session, b, b.edition->realtime_request_timeout, "get_realtime_buffer");
        // An answer with no messages counts the same as no answer. The second request sets a new
        // floor, so the empty snapshot cannot be taken for its reply. Together the two requests
        // can take about twice the realtime timeout.
        if (!session.snapshot_payload || session.snapshot_payload->messages.empty()) {
            log_info("Realtime buffer empty, falling back to capture_snapshot");
            request_extension_snapshot_impl(session, b, b.edition->realtime_request_timeout, "capture_snapshot_quick");
        }
    } else {
        request_extension_snapshot_impl(session, b, b.edition->snapshot_timeout, "capture_snapshot");
    }

    // 6-8.
    refresh_bridge_state_impl(session, b);
    // Read after the last refresh, so a tab closed during the wait is noticed. A payload still
    // wins over a closed tab, and a closed tab without one ends without a message box.
    bool closed = b.bridge_runtime && b.bridge_runtime->tab_closed;
    if (session.snapshot_payload) return AcquireResult::Obtained;
    if (closed) return AcquireResult::NothingToSave;
    if (external_mode(b)) {
        tell_for_status(b, b.bridge_state ? b.bridge_state->latest_status() : std::nullopt);
        return AcquireResult::Told;
    }
    return AcquireResult::NothingToSave;
}

bool bridge_extension_runtime_ready_impl(BridgeSaveSession& session, const BridgeContext& b, double max_age) {
    refresh_bridge_state_impl(session, b);
    if (!b.bridge_state) return false;
    // A recent snapshot with an address proves readiness by itself. Otherwise a recent status with
    // either an address or a state is enough, even a state such as "human_check", which the
    // acquisition step handles with its own message.
    auto snap = b.bridge_state->latest_snapshot(max_age);
    if (snap && !snap->url.empty()) return true;
    auto status = b.bridge_state->latest_status(max_age);
    return status && (!status_page_url(*status).empty() || !status_page_state(*status).empty());
}

bool guard_save_action_impl(BridgeSaveSession& session, const BridgeContext& b, SaveMode mode) {
    // A plain save outside external mode is not held back here; the acquisition step does its own
    // check for a missing extension.
    if (!external_mode(b) && mode == SaveMode::Save) return true;
    const double action_max_age = b.edition->bridge_action_max_age;
    if (bridge_extension_runtime_ready_impl(session, b, action_max_age)) {
        session.bridge_ready_for_prompt = true;
        session.bridge_ready_last_seen_monotonic = b.clock->monotonic_seconds();
        return true;
    }
    bool closed = b.bridge_runtime && b.bridge_runtime->tab_closed;
    // A second chance based on the readiness noted in the session: with a limit of 10 and a note
    // stamped at 100, the action passes through 110. A closed tab rules this out, and scroll
    // capture does not get it.
    if (mode != SaveMode::ScrollSnap && session.bridge_ready_for_prompt && !closed &&
        b.clock->monotonic_seconds() - session.bridge_ready_last_seen_monotonic <= action_max_age)
        return true;
    auto fresh = b.bridge_state ? b.bridge_state->latest_status(action_max_age) : std::nullopt;
    auto any = b.bridge_state ? b.bridge_state->latest_status() : std::nullopt;
    // The log prefers the fresh status and falls back to one of any age; status_fresh tells which
    // of the two the logged state came from.
    std::string state = fresh ? status_page_state(*fresh) : any ? status_page_state(*any) : "";
    log_info("Blocked save action because bridge extension is not ready",
             {{"mode", std::string(save_mode_name(mode))}, {"status_fresh", fresh ? "True" : "False"}, {"page_state", state}});
    if (fresh) {
        std::string fstate = status_page_state(*fresh);
        if (fstate == "human_check" || !status_page_url(*fresh).empty() || is_non_conversation_state(fstate)) {
            tell_for_status(b, fresh);
            return false;
        }
    }
    tell_not_ready(b);
    return false;
}

bool acquire_save_prompt_loop_impl(BridgeSaveSession& session, const BridgeContext& b, const CaptureModes& capture,
                                   SaveMode mode, const std::shared_ptr<const json>& pushed) {
    if (external_mode(b)) {
        // The returned status matters only for the retry below; the refreshes made while waiting
        // also update the session, which the later steps use.
        auto status = wait_for_bridge_status_impl(session, b, 6.0);
        if (status && status_page_state(*status) == "unsupported_page" && !status_page_url(*status).empty() &&
            !session.external_status_retry_attempted) {
            // Set before the second wait so that this extra time of up to 3 seconds is spent once
            // per session. The result of that wait is not used directly, as the refresh that
            // follows reads the state again.
            session.external_status_retry_attempted = true;
            log_warning("Bridge reported unsupported page in external extension mode",
                        {{"page_state", status_page_state(*status)}});
            wait_for_bridge_status_impl(session, b, 3.0);
        }
    }
    refresh_bridge_state_impl(session, b);
    log_info("Widget dispatch \u2014 forced_mode", {{"forced_mode", std::string(save_mode_name(mode))}});
    refresh_bridge_state_impl(session, b);
    AcquireResult result = AcquireResult::NothingToSave;
    if (mode == SaveMode::ScrollSnap) {
        // Without a scroll callback there is nothing to save, whereas realtime without its
        // callback falls through to the general path. Pushed data reaches only that general path.
        if (capture.scroll_snap) result = capture.scroll_snap(session, b);
    } else if (mode == SaveMode::Realtime && capture.realtime) {
        result = capture.realtime(session, b);
    } else {
        result = acquire_snapshot_for_mode_impl(session, b, mode, pushed);
    }
    const bool got = result == AcquireResult::Obtained;
    // Runs only for Obtained, since the warning reads the payload that the capture left in the
    // session.
    if (got) warn_if_incomplete(session, b);
    return got;
}

}  // namespace ludra
