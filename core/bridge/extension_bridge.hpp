// SPDX-License-Identifier: MIT
// The bridge state: turns the receiver's raw events into the facts the save
// pipeline asks about (latest snapshot, page status, tab closed, on-screen
// message batch, confirmed conversation ids), each with an optional maximum
// age. Not thread-safe: one thread at a time (the main thread, or the save
// worker while the main thread waits for it).
#pragma once

#include "core/bridge/local_receiver.hpp"
#include "core/model/message_model.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ludra {

// One normalised conversation snapshot.
struct SnapshotPayload {
    std::string url;
    std::string title;
    MessageList messages;
    std::string timestamp;    // readable capture time, or empty
    std::string received_at;  // acceptance time of the event (whole seconds; shown and stored)
    std::uint64_t sequence = 0;  // order of acceptance in this process; the snapshot's identity
    std::shared_ptr<const nlohmann::json> debug;  // the extension's diagnostic map, or null
    ReceiverEvent raw_event;
    std::string project;
    bool is_temporary_chat = false;
    // Set by the extension when it could only copy what the page showed
    // (`partial_reason` says why), and when a reply was still being written.
    bool partial = false;
    std::string partial_reason;
    bool streaming = false;
};

// Reads `partial`, `partial_reason` and `streaming` of a posted snapshot.
void read_snapshot_flags(const nlohmann::json& body, SnapshotPayload& snap);

// Status record and tab record.
struct StatusRecord {
    std::string received_at;
    std::shared_ptr<const nlohmann::json> source;   // the event's `source` object, or an empty object
    std::shared_ptr<const nlohmann::json> payload;  // the event's `payload` object, else the whole posted object
};

struct DomBatch {
    std::string received_at;
    std::uint64_t sequence = 0;  // order of acceptance in this process; the batch's identity
    MessageList messages;
    std::string url;
    std::string title;
    std::string project;
    double scroll_top = 0;
    double scroll_height = 0;
    double client_height = 0;
};

struct ConversationIdConfirmation {
    std::string real_uuid;
    std::string tab_id;  // as posted: text as is, numbers in decimal; empty when absent
    std::string source_url;
    std::string received_at;
};

// Maximum age in seconds; none means any age.
using MaxAge = std::optional<double>;

inline constexpr std::size_t kImageStoreMaxEntries = 400;
inline constexpr std::size_t kImageStoreMaxChars = 268435456;

struct ImageStoreLimits {
    std::size_t max_entries = kImageStoreMaxEntries;
    std::size_t max_chars = kImageStoreMaxChars;  // total length of the stored data URIs
};

class ExtensionBridgeState {
public:
    using ClockFn = std::function<std::chrono::system_clock::time_point()>;
    // `clock` gives "now" for freshness (tests set it); the system clock by default.
    explicit ExtensionBridgeState(ClockFn clock = {}, ImageStoreLimits limits = {});

    // Applies each event in order.
    void ingest(const std::vector<ReceiverEvent>& events);
    void ingest_one(const ReceiverEvent& event);

    // The latest snapshot when fresh, with stored images filled in.
    std::optional<SnapshotPayload> latest_snapshot(MaxAge max_age = std::nullopt);
    // The same without a copy (images run to megabytes): valid until the next
    // ingest; null when there is no fresh snapshot.
    const SnapshotPayload* peek_latest_snapshot(MaxAge max_age = std::nullopt);
    std::optional<StatusRecord> latest_status(MaxAge max_age = std::nullopt) const;
    std::optional<StatusRecord> latest_tab_event(MaxAge max_age = std::nullopt) const;
    std::optional<DomBatch> latest_dom_batch(MaxAge max_age = std::nullopt) const;
    // The oldest on-screen batch accepted after the one numbered `sequence`
    // (answers that arrive close together are all kept, up to
    // kKeptDomBatches), or nothing when there is none newer.
    std::optional<DomBatch> dom_batch_after(std::uint64_t sequence) const;
    static constexpr std::size_t kKeptDomBatches = 16;
    std::string latest_snapshot_received_at() const;
    // Sequence of the latest snapshot (0: none yet); two snapshots accepted in
    // the same second still differ.
    std::uint64_t latest_snapshot_sequence() const;
    std::string latest_dom_batch_received_at() const;
    // All pending confirmations, oldest first; the list is emptied.
    std::vector<ConversationIdConfirmation> consume_conversation_id_confirmations();

    // Fills stored images into blocks that have an `img_ref` but no data URI.
    void apply_images(MessageList& messages) const;

    // Image store.
    void store_image(const std::string& key, std::string_view data_uri);
    std::size_t image_count() const { return images_.size(); }
    std::size_t image_chars() const { return image_chars_; }
    bool has_image(const std::string& key) const { return images_.count(key) != 0; }

    // Fresh against a maximum age (inclusive)? A maximum of 0 or less, or one
    // that is not a number, is never fresh; an unreadable time is never fresh.
    bool is_fresh(const std::string& received_at, MaxAge max_age) const;

private:
    ClockFn clock_;
    ImageStoreLimits limits_;
    std::optional<SnapshotPayload> snapshot_;
    std::uint64_t snapshot_sequence_ = 0;
    std::optional<StatusRecord> status_;
    std::optional<StatusRecord> tab_;
    std::deque<DomBatch> dom_batches_;  // the latest kKeptDomBatches, oldest first
    std::uint64_t dom_batch_sequence_ = 0;
    std::vector<ConversationIdConfirmation> confirmations_;

    struct StoredImage {
        std::string data_uri;
        std::list<std::string>::iterator order_pos;
    };
    std::unordered_map<std::string, StoredImage> images_;
    std::list<std::string> image_order_;  // oldest first
    std::size_t image_chars_ = 0;
};

// --- normalisation (also used on their own) ---------------------------------------

// One posted message as a message record; none when it is not an object, its
// role is empty or its text is blank.
std::optional<MessageRecord> normalize_message(const nlohmann::json& item);
// The surviving messages of a posted list (a non-list gives none).
MessageList normalize_messages(const nlohmann::json& list);
// A "snapshot" event as a snapshot; none when it is invalid.
std::optional<SnapshotPayload> normalize_snapshot(const ReceiverEvent& event);

// (captured, total) images of a conversation: image blocks with a reference,
// data or address count in total, those with data or address as captured;
// Markdown images with http(s) targets in the texts count in both.
std::pair<int, int> count_snapshot_images(const MessageList& messages);

// The snapshot map a "widget_save_open" action carries at payload.payload.snapshot,
// when it is a map with a non-empty `messages`; null otherwise. Shares the
// action's payload (no copy).
std::shared_ptr<const nlohmann::json> extract_widget_save_open_snapshot(const ReceiverEvent& action);

// What a "widget_save_failed" action says: its `reason` and, when it has
// one, the HTTP `status` of the refused post ("payload_too_large (413)").
// Empty for any other action.
std::string widget_save_failed_reason(const ReceiverEvent& action);

// Outcome of the wait for the snapshot a "widget_save_pending" announced.
enum class SavePendingOutcome {
    Open,       // the conversation arrived
    Timeout,    // nothing arrived in time
    Failed,     // the extension reported it could not deliver (reason set)
    Cancelled,  // the user closed the wait
    Error,      // the wait itself failed (reason set)
};
struct SavePendingResult {
    SavePendingOutcome outcome = SavePendingOutcome::Timeout;
    std::shared_ptr<const nlohmann::json> snapshot;  // set with Open
    std::string reason;                              // set with Failed and Error
};
// The widget actions that arrived since the last call.
using WidgetActionSource = std::function<std::vector<ReceiverEvent>()>;

// Readers of a status record: trimmed `pageState` (else `state`) of its payload,
// and trimmed `url` of its payload, else of its source.
std::string status_page_state(const StatusRecord& status);
std::string status_page_url(const StatusRecord& status);

}  // namespace ludra
