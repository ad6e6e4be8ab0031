// SPDX-License-Identifier: MIT
#include "core/save/realtime_capture.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/i18n/i18n.hpp"
#include "core/save/capture_common_p.hpp"
#include "core/save/snapshot_acquisition.hpp"
#include "core/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ludra {
namespace {

// Captures a conversation live while a window is open and hands the newest snapshot to the save.
// acquire_realtime_snapshot_impl starts a RealtimePoller with begin and gives the window its poll;
// each poll queues a request, takes in the events that have arrived and passes a new snapshot to
// record, which keeps it and writes it to the crash buffer. The poller remembers the snapshot that
// was there before the capture, the conversation being captured and the last snapshot on disk. The
// window's answer selects one of three endings, which close, delete or hand over the buffer.
constexpr std::string_view kPendingPrefix = "pending-";

// An id such as "pending-7" holds the place of a real one, so it never counts as a change to
// another conversation.
bool provisional(std::string_view id) { return starts_with(id, kPendingPrefix); }

// The extension has said that the page's tab is gone (the loop ends after this save).
bool tab_closed(const BridgeContext& b) {
    bool closed = b.bridge_runtime && b.bridge_runtime->tab_closed;
    try {
        // The presence of a tab event is enough; its content is not looked at.
        if (!closed && b.bridge_state && b.bridge_state->latest_tab_event()) closed = true;
    } catch (...) {
        log_swallowed_exception("Whether the tab has closed could not be told");
    }
    // Remembered in the runtime, so later questions get the same answer without the event.
    if (closed && b.bridge_runtime) b.bridge_runtime->tab_closed = true;
    return closed;
}

// The newest message's role and its text in one line, at most 40 characters.
std::string preview_text(const std::string& text) {
    std::string line = trim(text);
    // Each line break character becomes one space, so a "\r\n" leaves two.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return utf8_prefix(line, 40);
}

}  // namespace

// Always returns a manager, switched off if need be, so callers ask enabled() rather than test for
// null. A non-blank environment variable beats the setting, and without either the buffer is off.
std::unique_ptr<BufferManager> build_crash_buffer_manager(const EditionInfo& edition,
                                                          const std::function<SettingsMap()>& load) {
    SettingsMap settings = SettingsMap::object();
    try {
        settings = load ? load() : load_settings();
    } catch (...) {
        // The vendor's own loader failed, so the common store is tried. If that fails too,
        // settings is still the empty object: the lookups below find nothing, and only the
        // environment can turn the buffer on.
        try {
            settings = load_settings();
        } catch (...) {
            log_swallowed_exception("Settings unreadable for the crash buffer: it stays off");
        }
    }
    bool enabled = false;
    if (auto env = get_env("CRASH_BUFFER_ENABLED"); env && !trim(*env).empty()) {
        enabled = is_truthy_text(*env);
    } else if (auto it = settings.find("CRASH_BUFFER_ENABLED"); it != settings.end()) {
        if (it->is_boolean()) enabled = it->get<bool>();
        else if (it->is_string()) enabled = is_truthy_text(it->get<std::string>());
    }
    std::optional<int> days;
    if (auto it = settings.find("CRASH_BUFFER_AUTO_DELETE_DAYS");
        it != settings.end() && it->is_number_integer() && !it->is_boolean()) {
        const auto v = it->get<long long>();
        // The range is checked before narrowing to int. Zero, negative and larger values, like a
        // number written as text, leave the days unset.
        if (v > 0 && v <= 1000000) days = static_cast<int>(v);
    }
    return std::make_unique<BufferManager>(edition.crash_buffer_name, default_buffer_dir(edition.crash_buffer_subdir),
                                           enabled, days);
}

std::unique_ptr<BufferManager> build_crash_buffer_manager(const VendorSpec& spec) {
    return build_crash_buffer_manager(spec.edition, spec.settings_store_load);
}

// The manager may be null; the capture then runs the same way, only without a buffer on disk.
RealtimePoller::RealtimePoller(const BridgeContext& bridge, std::unique_ptr<BufferManager> manager,
                               ConvIdExtractor conv_id)
    : bridge_(bridge), manager_(std::move(manager)), conv_id_(std::move(conv_id)) {}

// Nothing waits for the answer, which comes as an event in a later drain. A failure is only
// logged, so one lost command does not end the capture.
void RealtimePoller::enqueue(std::string_view command) {
    try {
        if (bridge_.receiver) bridge_.receiver->enqueue_command(command, nlohmann::json::object());
    } catch (...) {
        log_swallowed_exception("A realtime command could not be queued");
    }
}

void RealtimePoller::open_buffer(const std::optional<std::string>& id, const std::string& title,
                                 const std::string& url) {
    // This only lets go of the old buffer, so a caller with an open one must close it first. When
    // the manager is off or opening fails, buffer_ stays empty and the later steps skip the disk.
    buffer_.reset();
    if (!manager_ || !manager_->enabled()) return;
    try {
        buffer_ = manager_->open(id, BufferOpenOptions{title, url});
    } catch (...) {
        log_swallowed_exception("The crash buffer could not be opened");
    }
}

// Any one of three signs is enough: the snapshot's flag, its debug data or the form of its
// address.
bool RealtimePoller::temporary(const SnapshotPayload& snap) const {
    if (snap.is_temporary_chat) return true;
    if (snap.debug && snap.debug->is_object()) {
        if (auto it = snap.debug->find("isTemporaryChat"); it != snap.debug->end() && it->is_boolean() && it->get<bool>())
            return true;
    }
    return bridge_.edition->is_temporary_chat_url && bridge_.edition->is_temporary_chat_url(snap.url);
}

void RealtimePoller::begin() {
    std::optional<std::string> id;
    std::string title, url;
    try {
        if (bridge_.receiver && bridge_.bridge_state) bridge_.bridge_state->ingest(bridge_.receiver->drain_events());
        if (const SnapshotPayload* snap = bridge_.bridge_state ? bridge_.bridge_state->peek_latest_snapshot() : nullptr) {
            // This snapshot was there before the capture started. Its id, title and address open
            // the buffer, but its sequence becomes the floor, so its messages are not recorded.
            floor_ = snap->sequence;
            id = conv_id_ ? conv_id_(snap->url) : std::nullopt;
            title = snap->title;
            url = snap->url;
        }
    } catch (...) {
        log_swallowed_exception("The snapshot before the realtime capture could not be read");
    }
    open_buffer(id, title, url);
    current_conv_id_ = id.value_or("");
    last_url_ = url;
    // Queued last, when the floor is already set, so that what the page sends in answer can be
    // told from the earlier snapshot.
    enqueue("start_realtime_capture");
}

// The pointer is borrowed from the bridge state; callers use it at once, and record copies what
// has to last.
const SnapshotPayload* RealtimePoller::drain_and_peek() {
    if (bridge_.receiver && bridge_.bridge_state) bridge_.bridge_state->ingest(bridge_.receiver->drain_events());
    return bridge_.bridge_state ? bridge_.bridge_state->peek_latest_snapshot() : nullptr;
}

// A switch is a real id other than the current one, or the loss of a real id, as when the user
// opens an empty new chat. With "a" current, "b" or no id is a switch and "pending-1" is not. With
// nothing current, any real id is one, so record must adopt the id of a renamed buffer first.
bool RealtimePoller::is_switch(const std::optional<std::string>& observed) const {
    return (observed && !provisional(*observed) && *observed != current_conv_id_) ||
           (!observed && !current_conv_id_.empty() && !provisional(current_conv_id_) && !id_ahead_of_address_);
}

RealtimeProgress RealtimePoller::poll() {
    ++tick_;
    // The request is not awaited: this tick reads what has arrived so far, and a later answer is
    // seen by a following tick.
    enqueue("get_realtime_buffer");
    const SnapshotPayload* snap = drain_and_peek();
    if (tick_ % 5 == 0) {
        log_info("Realtime poll heartbeat", {{"tick", std::to_string(tick_)},
                                             {"snap_url", snap ? snap->url : std::string("<no_snap>")},
                                             {"current_conv_id", current_conv_id_},
                                             {"last_count", std::to_string(count())}});
    }
    // Without a snapshot the window goes on showing the last known state.
    if (!snap) return {count(), last_role_, last_text_};

    const std::optional<std::string> observed = conv_id_ ? conv_id_(snap->url) : std::nullopt;
    if (snap->url != last_url_) {
        log_info("Realtime poll snap.url changed", {{"prev_url", last_url_},
                                                    {"new_url", snap->url},
                                                    {"observed_cid", observed.value_or("")},
                                                    {"current_conv_id", current_conv_id_}});
        last_url_ = snap->url;
    }

    // The address has caught up with the adopted id, so from now on losing it counts as a switch
    // again.
    if (observed && *observed == current_conv_id_) id_ahead_of_address_ = false;
    if (is_switch(observed)) {
        log_info("Realtime conv switch detected", {{"from_cid", current_conv_id_},
                                                   {"to_cid", observed.value_or("")},
                                                   {"to_no_cid", observed ? "False" : "True"},
                                                   {"snap_url", snap->url}});
        // Closed and not deleted, so the earlier chat can still be recovered. This has to come
        // before open_buffer, which drops the handle.
        if (buffer_ && manager_) manager_->close_only(&*buffer_);
        open_buffer(observed, snap->title, snap->url);
        // Nothing of the new chat is captured yet: the window shows that
        // (count 0, no preview) until its first snapshot arrives.
        captured_.reset();
        written_sequence_ = 0;
        last_role_.clear();
        last_text_.clear();
        // The snapshot that revealed the switch becomes the new floor, so the new chat's capture
        // begins with a later one.
        floor_ = snap->sequence;
        current_conv_id_ = observed.value_or("");
        id_ahead_of_address_ = false;
        enqueue("start_realtime_capture");
        return {0, "", ""};
    }

    if (buffer_ && manager_) manager_->update_meta(&*buffer_, snap->title, snap->url);
    // An unchanged snapshot is passed on again at each tick, which lets record repeat a failed
    // write or rename a buffer still waiting for its id.
    if (snap->sequence != floor_) record(*snap, observed);
    return {count(), last_role_, last_text_};
}

// A poll without a request and without following a switch. It picks up what arrived after the last
// tick, and a snapshot of another chat is ignored, so the capture stays with the conversation
// being saved.
void RealtimePoller::absorb_latest() {
    try {
        const SnapshotPayload* snap = drain_and_peek();
        if (!snap || snap->sequence == floor_) return;
        const std::optional<std::string> observed = conv_id_ ? conv_id_(snap->url) : std::nullopt;
        if (is_switch(observed)) return;
        if (buffer_ && manager_) manager_->update_meta(&*buffer_, snap->title, snap->url);
        record(*snap, observed);
    } catch (...) {
        log_swallowed_exception("The snapshot after the last realtime poll could not be taken in");
    }
}

void RealtimePoller::record(const SnapshotPayload& snap, const std::optional<std::string>& observed) {
    // A new chat without an id is not recorded, unless it is a temporary chat.
    static const MessageList kNone;
    // kNone is static so that the reference stays valid. An empty list is never taken, so an
    // earlier capture survives it.
    const MessageList& messages = (!observed && !temporary(snap)) ? kNone : snap.messages;
    // The newest snapshot is the capture, also when it is shorter (a message
    // was edited); but a copy the extension could only take from what the
    // page showed (a long chat loads in parts) never replaces a fuller one.
    const bool shorter_copy = snap.partial && captured_ && messages.size() < captured_->messages.size();
    // Logged once per poller; otherwise a long chat would repeat it at each tick.
    if (shorter_copy && !told_partial_) {
        told_partial_ = true;
        log_info("Realtime poll keeps the fuller capture over a partial snapshot",
                 {{"partial_count", std::to_string(messages.size())},
                  {"captured_count", std::to_string(captured_->messages.size())},
                  {"reason", utf8_prefix(snap.partial_reason, 200)}});
    }
    // With 40 messages captured, a partial snapshot of 12 is refused, while a complete one of 12
    // replaces them.
    const bool take = !messages.empty() && !shorter_copy;
    // The sequence test avoids copying the same snapshot again at each tick.
    if (take && (!captured_ || captured_->sequence != snap.sequence)) {
        captured_ = snap;
        last_role_ = trim(messages.back().role);
        last_text_ = preview_text(messages.back().text);
    }
    if (!buffer_ || !manager_) return;
    if (buffer_->pending) {
        std::string renamed;
        // Confirmed ids go first and the first one the manager accepts wins; the id in the address
        // is the second choice, used only if the buffer is still pending.
        for (const auto& c : bridge_.bridge_state->consume_conversation_id_confirmations()) {
            if (manager_->rename_to_real(&*buffer_, c.real_uuid)) {
                renamed = c.real_uuid;
                break;
            }
        }
        if (buffer_->pending && observed && !provisional(*observed) && manager_->rename_to_real(&*buffer_, *observed))
            renamed = *observed;
        // The buffer now belongs to that conversation: when the address
        // shows its id, that is no switch.
        if (!renamed.empty() && (current_conv_id_.empty() || provisional(current_conv_id_))) {
            current_conv_id_ = renamed;
            // True while the address shows no id yet, so is_switch does not mistake the missing id
            // for leaving the chat.
            id_ahead_of_address_ = !observed;
        }
    }
    // An unchanged snapshot is on disk already; a failed write is tried again.
    if (!take || written_sequence_ == snap.sequence) return;
    if (bridge_.edition->enable_synth_index_reset) BufferManager::reset_synth_index(&*buffer_);
    // Tick 12 with 8 messages gives "12:", the time received and ":8". A retry at a later tick
    // therefore has a new batch id.
    const std::string batch_id =
        std::to_string(tick_) + ":" + snap.received_at + ":" + std::to_string(messages.size());
    // The sequence is noted only after a successful write; that is what makes the next tick try a
    // failed one again.
    if (manager_->write_batch(&*buffer_, messages, batch_id)) written_sequence_ = snap.sequence;
}

// For a window closed without a decision: the buffer file is closed and left for recovery.
void RealtimePoller::end_closed() {
    enqueue("stop_realtime_capture");
    if (buffer_ && manager_) manager_->close_only(&*buffer_);
}

// For a cancelled capture: the user gave it up, so its buffer file is deleted.
void RealtimePoller::end_cancelled() {
    enqueue("stop_realtime_capture");
    if (buffer_ && manager_) manager_->close_and_delete(&*buffer_);
}

std::optional<std::filesystem::path> RealtimePoller::end_saved() {
    enqueue("stop_realtime_capture");
    if (!buffer_ || !manager_) return std::nullopt;
    // Read before closing, because afterwards there may be no file whose path is worth returning.
    const bool had_lines = buffer_->seq > 0;
    manager_->close_only(&*buffer_);  // an empty buffer is dropped here
    if (!had_lines) return std::nullopt;
    return buffer_->path;
}

// Told means the user has already seen why nothing started, NothingToSave that the window was
// closed or cancelled. Obtained comes with the snapshot in the session. The checks come first, so
// a refused capture starts no poller and creates no buffer.
AcquireResult acquire_realtime_snapshot_impl(BridgeSaveSession& session, const BridgeContext& b,
                                             const CrashBufferFactory& build_manager, const ConvIdExtractor& conv_id,
                                             const RealtimeWindowOptions& window) {
    if (!bridge_external_mode(b) || !b.receiver || !b.bridge_state) {
        log_info("Realtime capture refused: the extension is not ready");
        b.ui->show_bridge_extension_disabled_dialog();
        return AcquireResult::Told;
    }
    if (!capture_detail::require_capture_windows(b, SaveMode::Realtime)) return AcquireResult::Told;
    if (!guard_save_action_impl(session, b, SaveMode::Realtime)) return AcquireResult::Told;

    std::unique_ptr<BufferManager> manager;
    try {
        if (build_manager) manager = build_manager();
    } catch (...) {
        log_swallowed_exception("The crash buffer could not be prepared; capturing without it");
    }
    RealtimePoller poller(b, std::move(manager), conv_id);
    poller.begin();
    RealtimeWindowOptions options = window;
    options.crash_buffer_enabled = poller.crash_buffer_enabled();
    log_info("Realtime capture started", {{"conv_id", poller.current_conv_id()},
                                          {"crash_buffer", options.crash_buffer_enabled ? "on" : "off"}});

    // Three answers: no value means the window was closed, false that it was cancelled, true that
    // the capture is to be saved.
    std::optional<bool> answer = false;
    try {
        // The callback refers to the local poller, so the window must not call it after this
        // returns.
        answer = b.ui->show_realtime_dialog([&poller] { return poller.poll(); }, options);
    } catch (...) {
        log_swallowed_exception("The realtime window failed");
        answer = false;
    }
    if (!answer) {
        log_info("Realtime capture closed; its buffer stays for recovery", {{"count", std::to_string(poller.count())}});
        poller.end_closed();
        return AcquireResult::NothingToSave;
    }
    if (!*answer) {
        log_info("Realtime capture cancelled", {{"count", std::to_string(poller.count())}});
        poller.end_cancelled();
        return AcquireResult::NothingToSave;
    }

    // Save: the capture when it is recent, else what a final request brings;
    // when the page gives nothing (gone quiet, its tab closed), the capture
    // as it stands: the newest the program has.
    AcquireResult result = AcquireResult::NothingToSave;
    // Events may have come in between the last tick and the answer; they count before the age of
    // the capture is judged.
    poller.absorb_latest();
    const std::optional<SnapshotPayload>& capture = poller.capture();
    if (!capture) {
        // Nothing was captured, so the snapshot is fetched as a single request and the result of
        // that attempt is the answer.
        result = acquire_snapshot_for_mode_impl(session, b, SaveMode::Realtime, nullptr);
    } else if (b.bridge_state->is_fresh(capture->received_at, kRealtimeReuseMaxAge)) {
        log_info("Realtime buffer reuse short-circuit",
                 {{"msg_count", std::to_string(capture->messages.size())}, {"max_age_seconds", "3.0"}});
        session.snapshot_payload = capture;
        result = AcquireResult::Obtained;
    } else {
        // Noted before the final request, so that the comparison below can tell whether anything
        // newer was taken in.
        const std::uint64_t before = capture->sequence;
        const bool closed = tab_closed(b);
        // A closed tab cannot answer, so the wait for the timeout is skipped.
        if (!closed) {
            try {
                // No window needs the main thread meanwhile: the wait runs behind the progress window.
                b.ui->run_with_saving_dialog(
                    [&] {
                        request_extension_snapshot_impl(session, b, b.edition->realtime_request_timeout,
                                                        "get_realtime_buffer");
                    },
                    "save_pending.title", "save_pending.body");
            } catch (...) {
                log_swallowed_exception("The final realtime request failed");
            }
            // The final snapshot goes through the same rules as the others: a shorter partial copy
            // or another chat's snapshot does not replace the capture.
            poller.absorb_latest();
        }
        session.snapshot_payload = poller.capture();
        result = AcquireResult::Obtained;
        // An equal sequence means the last seconds may be missing: the request failed or timed
        // out, the tab was closed, or what came was refused. The save goes on and the note tells
        // the user.
        if (poller.capture()->sequence == before) {
            log_warning("Realtime save: no final snapshot from the page; saving the last one captured",
                        {{"msg_count", std::to_string(poller.capture()->messages.size())},
                         {"tab_closed", closed ? "True" : "False"}});
            session.completion_note = t("capture.last_seconds_missing");
        }
    }
    // The buffer goes only once the save has written its files: a cancelled
    // title or a failed write leaves it, closed, for recovery.
    if (auto kept = poller.end_saved()) {
        session.capture_kept_for_recovery = true;
        std::shared_ptr<BufferManager> manager_ref = poller.manager();
        // Runs after this function has ended and the poller is gone, so it owns a share of the
        // manager and its own copy of the path.
        session.after_files_written = [manager_ref, path = *kept](const std::vector<std::filesystem::path>&) {
            if (manager_ref->purge_path(path)) log_info("Realtime buffer dropped after the save");
        };
    }
    return result;
}

}  // namespace ludra
