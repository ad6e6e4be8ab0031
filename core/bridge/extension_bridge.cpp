// SPDX-License-Identifier: MIT
#include "core/bridge/extension_bridge.hpp"

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/bridge_normalize.hpp"
#include "core/bridge/bridge_time.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace ludra {

using namespace bridge_json;

namespace {

// Turns posted JSON events into typed records and answers later questions from what it has kept.
// ingest_one picks a branch by the event's trimmed, lower-cased name; the normalisers build the
// record, which then replaces the stored one or joins a queue. Status records and snapshot
// diagnostics point into the event's own payload through shared pointers instead of copying it.
// Image data arrives in separate events under a key and is joined to message blocks by `img_ref`,
// both when an image arrives and when a snapshot is read. Age is judged only on reading, so an old
// record stays stored but is withheld from a caller that sets a tighter limit.
const std::shared_ptr<const nlohmann::json>& empty_object_ptr() {
    static const auto obj = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return obj;
}

// A member of the event's payload, sharing the event's ownership.
std::shared_ptr<const nlohmann::json> alias(const ReceiverEvent& ev, const nlohmann::json* member) {
    // The aliasing constructor points at the member but counts references on the whole payload, so
    // the member outlives the event itself. `member` must lie inside `ev.payload`; a pointer found
    // through posted() does, because the empty object that stands in for a null payload has no
    // members.
    return std::shared_ptr<const nlohmann::json>(ev.payload, member);
}

// The posted object's `payload` member when it is an object.
const nlohmann::json* body_of(const ReceiverEvent& ev) { return object_member(ev.posted(), "payload"); }

// Reads a number without ever failing: a null object, a missing key, a non-number such as the text
// "120", and a value that is not finite all give 0.
double number_member(const nlohmann::json* obj, std::string_view key) {
    if (!obj) return 0;
    auto* m = member(*obj, key);
    if (!m || !m->is_number()) return 0;
    double v = m->get<double>();
    return std::isfinite(v) ? v : 0;
}

std::string default_title() {
    if (tool_registered()) {
        auto title = tool_config().default_title;
        if (!title.empty()) return title;
    }
    return "Conversation";
}

// Both pointers of the result are non-null, whatever was posted. Without an object under `payload`
// the whole posted value is used, so a flat post such as {"state":"ready"} can still be read by
// status_page_state.
StatusRecord status_record(const ReceiverEvent& ev) {
    StatusRecord rec;
    rec.received_at = ev.received_at;
    const auto& posted = ev.posted();
    auto* source = object_member(posted, "source");
    rec.source = source ? alias(ev, source) : empty_object_ptr();
    auto* body = object_member(posted, "payload");
    rec.payload = body ? alias(ev, body) : (ev.payload ? ev.payload : empty_object_ptr());
    return rec;
}

// Gives empty text when the holder is null or its `project` is missing or not truthy, which lets
// normalize_snapshot go on to its next source.
std::string trimmed_project(const nlohmann::json* holder) {
    if (!holder) return {};
    auto* p = member(*holder, "project");
    if (!p || !truthy(*p)) return {};
    return strip(text_of(*p));
}

// Is `s[pos..]` "http://" or "https://" in any case? Answers its length.
std::size_t web_scheme_length(std::string_view s, std::size_t pos) {
    // Only the text is lower-cased, so `word` must be given in lower case. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values, which bytes above 127
    // would become where char is signed.
    auto matches = [&](std::string_view word) {
        if (pos + word.size() > s.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
        }
        return true;
    };
    if (matches("http://")) return 7;
    if (matches("https://")) return 8;
    return 0;
}

// Markdown images whose target is an absolute web address:
// "![" alt without "]" "](" optional space "http(s)://" then at least one
// character that is neither ")" nor white space. Matches do not overlap.
int count_web_image_references(std::string_view text) {
    int count = 0;
    std::size_t pos = 0;
    while ((pos = text.find("![", pos)) != std::string_view::npos) {
        std::size_t close = text.find(']', pos + 2);
        if (close == std::string_view::npos) break;  // no later "![" can close either
        std::size_t p = close + 1;
        if (p < text.size() && text[p] == '(') {
            ++p;
            while (std::size_t n = space_length_at(text, p)) p += n;
            if (std::size_t scheme = web_scheme_length(text, p)) {
                std::size_t q = p + scheme;
                std::size_t start = q;
                while (q < text.size() && text[q] != ')' && space_length_at(text, q) == 0) ++q;
                if (q > start) {
                    ++count;
                    // Resumes at the character that ended the address, so a "![" inside the
                    // address is not taken for another image.
                    pos = q;
                    continue;
                }
            }
        }
        pos += 2;
    }
    return count;
}

}  // namespace

// --- normalisation ---------------------------------------------------------------------

std::optional<MessageRecord> normalize_message(const nlohmann::json& item) {
    // The role is trimmed and lower-cased, so " User " becomes "user". The text is only tested for
    // being blank and otherwise keeps its outer white space.
    if (!item.is_object()) return std::nullopt;
    MessageRecord m;
    m.role = to_lower_ascii(strip(member_text(item, "role")));
    m.text = member_text(item, "text");
    if (m.role.empty() || is_blank(m.text)) return std::nullopt;

    std::string msg_id = strip(member_text(item, "msg_id"));
    if (!msg_id.empty()) m.msg_id = std::move(msg_id);
    m.created_at = strip(member_text(item, "created_at"));

    // Bad parts cost only themselves: a `code_blocks` that is not an array gives no blocks, and an
    // entry that is not an object is skipped while the message survives. The image blocks follow
    // the same rule.
    if (auto* blocks = member(item, "code_blocks"); blocks && blocks->is_array()) {
        for (const auto& b : *blocks) {
            if (!b.is_object()) continue;
            // Body and title are taken untrimmed, so leading indentation in code is kept; the
            // language, kind and media type are trimmed.
            m.code_blocks.push_back(CodeBlock{member_text(b, "body"), strip(member_text(b, "lang")),
                                              member_text(b, "title"), strip(member_text(b, "artifact_kind")),
                                              strip(member_text(b, "media_type"))});
        }
    }
    if (auto* blocks = member(item, "image_blocks"); blocks && blocks->is_array()) {
        for (const auto& b : *blocks) {
            if (!b.is_object()) continue;
            ImageBlock ib;
            ib.alt = member_text(b, "alt");
            ib.src = strip(member_text(b, "src"));
            ib.data_uri = strip(member_text(b, "data_uri"));
            ib.title = strip(member_text(b, "title"));
            ib.img_ref = strip(member_text(b, "img_ref"));
            ib.render_as = strip(member_text(b, "render_as"));
            auto* in = member(b, "inline");
            auto* gen = member(b, "gen");
            // These two flags accept whatever truthy() accepts, unlike `attachment_only` below,
            // which must be a real JSON true.
            ib.inline_ = in && truthy(*in);
            ib.gen = gen && truthy(*gen);
            m.image_blocks.push_back(std::move(ib));
        }
    }
    m.display_role = strip(member_text(item, "display_role"));
    auto* att = member(item, "attachment_only");
    m.attachment_only = att && att->is_boolean() && att->get<bool>();
    return m;
}

MessageList normalize_messages(const nlohmann::json& list) {
    MessageList out;
    if (!list.is_array()) return out;
    // The list's size is an upper bound, since rejected items leave no gap; the survivors keep
    // their posted order.
    out.reserve(list.size());
    for (const auto& item : list) {
        if (auto m = normalize_message(item)) out.push_back(std::move(*m));
    }
    return out;
}

void read_snapshot_flags(const nlohmann::json& body, SnapshotPayload& snap) {
    if (!body.is_object()) return;
    // Only real booleans change the flags, so a missing or mistyped member leaves what `snap`
    // already held. The reason is read only once `partial` is true and is otherwise ignored.
    if (auto* p = member(body, "partial"); p && p->is_boolean()) snap.partial = p->get<bool>();
    if (snap.partial) snap.partial_reason = strip(member_text(body, "partial_reason"));
    if (auto* s = member(body, "streaming"); s && s->is_boolean()) snap.streaming = s->get<bool>();
}

// Builds the whole record except `sequence`, which stays 0 until ingest_one accepts the snapshot.
// A result needs a source `url` and at least one message that survives normalize_message; title,
// project and timestamp may be missing.
std::optional<SnapshotPayload> normalize_snapshot(const ReceiverEvent& ev) {
    const auto& posted = ev.posted();
    // Static, because `src` and `bd` are references that may bind to it; with it the reads below
    // need no null checks.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* source = object_member(posted, "source");
    const nlohmann::json* body = body_of(ev);
    const nlohmann::json& src = source ? *source : empty;
    const nlohmann::json& bd = body ? *body : empty;

    SnapshotPayload snap;
    snap.url = strip(member_text(src, "url"));
    snap.title = strip(member_text(src, "title"));

    // The payload's own timestamp wins over the one on the outer object.
    std::string ts = member_text(bd, "timestamp");
    if (ts.empty()) ts = member_text(posted, "timestamp");
    snap.timestamp = readable_timestamp(ts);

    auto* messages = member(bd, "messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    snap.messages = normalize_messages(*messages);
    if (snap.url.empty() || snap.messages.empty()) return std::nullopt;

    if (snap.title.empty()) snap.title = default_title();
    // The project named in `source` comes first; the one on the outer object is used only when
    // that is empty.
    snap.project = trimmed_project(source);
    if (snap.project.empty()) {
        if (auto* p = member(posted, "project")) snap.project = strip(text_of(*p));
    }
    if (auto* debug = object_member(bd, "debug")) {
        snap.debug = alias(ev, debug);
        if (auto* tmp = member(*debug, "isTemporaryChat")) snap.is_temporary_chat = truthy(*tmp);
    }
    read_snapshot_flags(bd, snap);
    snap.received_at = ev.received_at;
    // Copies the event but not its JSON, which stays shared through the payload pointer.
    snap.raw_event = ev;
    return snap;
}

// Captured never exceeds total. One block with data, one with only an `img_ref`, and one web image
// in the text give captured 2 and total 3: the block with only a reference is known but not yet
// obtained.
std::pair<int, int> count_snapshot_images(const MessageList& messages) {
    int captured = 0;
    int total = 0;
    for (const auto& m : messages) {
        for (const auto& b : m.image_blocks) {
            bool has_data = !strip(b.data_uri).empty() || !strip(b.src).empty();
            if (has_data || !strip(b.img_ref).empty()) ++total;
            if (has_data) ++captured;
        }
        int web = count_web_image_references(m.text);
        captured += web;
        total += web;
    }
    return {captured, total};
}

std::shared_ptr<const nlohmann::json> extract_widget_save_open_snapshot(const ReceiverEvent& action) {
    auto* body = body_of(action);
    if (!body) return nullptr;
    auto* snapshot = object_member(*body, "snapshot");
    if (!snapshot) return nullptr;
    auto* messages = member(*snapshot, "messages");
    // Only tests that `messages` is truthy; its type and entries are not checked here.
    if (!messages || !truthy(*messages)) return nullptr;
    return alias(action, snapshot);
}

std::string widget_save_failed_reason(const ReceiverEvent& action) {
    if (action.event != "widget_save_failed") return {};
    std::string reason = "unknown";
    long long status = 0;
    if (auto* body = body_of(action)) {
        std::string r = strip(member_text(*body, "reason"));
        // Cuts the reason to its first 100 bytes, so a long one cannot swell the message; a blank
        // one leaves "unknown".
        if (!r.empty()) reason = r.substr(0, 100);
        if (auto* s = member(*body, "status"); s && s->is_number_integer()) status = s->get<long long>();
    }
    // A post with status 413 and no reason gives "unknown (413)". A status that is missing, not an
    // integer, zero or negative is left out.
    return status > 0 ? reason + " (" + std::to_string(status) + ")" : reason;
}

std::string status_page_state(const StatusRecord& status) {
    // The payload may be the whole posted value, which need not be an object, so its type is
    // checked before members are read.
    if (!status.payload || !status.payload->is_object()) return {};
    std::string state = strip(member_text(*status.payload, "pageState"));
    if (state.empty()) state = strip(member_text(*status.payload, "state"));
    return state;
}

std::string status_page_url(const StatusRecord& status) {
    std::string url = status.payload ? strip(member_text(*status.payload, "url")) : std::string();
    if (url.empty() && status.source) url = strip(member_text(*status.source, "url"));
    return url;
}

// --- state ---------------------------------------------------------------------------------

ExtensionBridgeState::ExtensionBridgeState(ClockFn clock, ImageStoreLimits limits)
    : clock_(std::move(clock)), limits_(limits) {
    // Calling an empty std::function throws, so is_fresh relies on a clock being set here.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void ExtensionBridgeState::ingest(const std::vector<ReceiverEvent>& events) {
    for (const auto& ev : events) ingest_one(ev);
}

// Applies one event at once. An unknown name changes nothing, and a malformed event is dropped
// without disturbing what earlier ones stored.
void ExtensionBridgeState::ingest_one(const ReceiverEvent& ev) {
    const std::string name = to_lower_ascii(strip(ev.event));
    const auto& posted = ev.posted();
    const nlohmann::json* body = body_of(ev);

    if (name == contract::kEventSnapshot) {
        if (auto snap = normalize_snapshot(ev)) {
            // Counted only for accepted snapshots and raised before use, so the first is 1 and 0
            // can mean none yet. An invalid snapshot leaves the previous one and its number in
            // place.
            snap->sequence = ++snapshot_sequence_;
            snapshot_ = std::move(*snap);
        }
    } else if (name == contract::kEventImage) {
        // The image fields may sit under `payload` or directly on the posted object.
        const nlohmann::json& src = body ? *body : posted;
        std::string key = strip(member_text(src, "key"));
        // Image data runs to megabytes: copy it once, into the store.
        auto* data = member(src, "data_uri");
        std::string_view data_uri;
        // Declared outside the branches because `data_uri` may view into it and must stay valid
        // until store_image has copied the text.
        std::string data_text;
        if (data && data->is_string()) {
            data_uri = strip_view(data->get_ref<const std::string&>());
        } else if (data) {
            data_text = text_of(*data);
            data_uri = strip_view(data_text);
        }
        if (!key.empty() && !data_uri.empty()) {
            store_image(key, data_uri);
            // Fills blocks of the current snapshot that were waiting for this image. They then
            // hold their own copy, which remains even if the store later drops the image.
            if (snapshot_) apply_images(snapshot_->messages);
        }
    } else if (name == contract::kEventStatus) {
        status_ = status_record(ev);
    } else if (name == contract::kEventTabClosed) {
        tab_ = status_record(ev);
    } else if (name == contract::kEventConversationIdConfirmed) {
        if (!body) return;
        // Confirmations are queued, not replaced, so several can wait for
        // consume_conversation_id_confirmations. One without a `real_uuid` is dropped.
        std::string uuid = strip(member_text(*body, "real_uuid"));
        if (uuid.empty()) return;
        ConversationIdConfirmation c;
        c.real_uuid = std::move(uuid);
        if (auto* tab = member(*body, "tab_id")) c.tab_id = text_of(*tab);
        if (auto* source = object_member(posted, "source")) c.source_url = strip(member_text(*source, "url"));
        if (c.source_url.empty()) c.source_url = strip(member_text(*body, "url"));
        c.received_at = ev.received_at;
        confirmations_.push_back(std::move(c));
    } else if (name == contract::kEventDomMessages) {
        DomBatch batch;
        batch.received_at = ev.received_at;
        // Unlike a snapshot, a batch is numbered and kept even when it holds no messages, so a
        // reader waiting on the sequence still sees it.
        batch.sequence = ++dom_batch_sequence_;
        if (body) {
            if (auto* messages = member(*body, "messages")) batch.messages = normalize_messages(*messages);
        }
        auto* source = object_member(posted, "source");
        if (source) {
            batch.url = strip(member_text(*source, "url"));
            batch.title = strip(member_text(*source, "title"));
        }
        batch.project = trimmed_project(source);
        batch.scroll_top = number_member(body, "scrollTop");
        batch.scroll_height = number_member(body, "scrollHeight");
        batch.client_height = number_member(body, "clientHeight");
        dom_batches_.push_back(std::move(batch));
        // One batch is added at a time, so dropping one is enough: the 17th pushes out the oldest
        // of 16.
        if (dom_batches_.size() > kKeptDomBatches) dom_batches_.pop_front();
    }
}

bool ExtensionBridgeState::is_fresh(const std::string& received_at, MaxAge max_age) const {
    // With no limit the time is not even parsed, so a record whose time is unreadable still counts
    // as fresh.
    if (!max_age) return true;
    if (std::isnan(*max_age) || *max_age <= 0) return false;
    auto t = iso_instant_utc_default(received_at);
    if (!t) return false;
    // With a limit of 30, a record received at 12:00:00 is fresh at 12:00:30 and stale at
    // 12:00:31. A time ahead of the clock gives a negative age and passes.
    double age = std::chrono::duration<double>(clock_() - *t).count();
    return age <= *max_age;
}

std::optional<SnapshotPayload> ExtensionBridgeState::latest_snapshot(MaxAge max_age) {
    if (const SnapshotPayload* snap = peek_latest_snapshot(max_age)) return *snap;
    return std::nullopt;
}

const SnapshotPayload* ExtensionBridgeState::peek_latest_snapshot(MaxAge max_age) {
    if (!snapshot_ || !is_fresh(snapshot_->received_at, max_age)) return nullptr;
    // Needed for images that were stored before this snapshot arrived. It writes into the stored
    // snapshot, which is why this method is not const; later calls skip the blocks already filled.
    apply_images(snapshot_->messages);
    return &*snapshot_;
}

std::optional<StatusRecord> ExtensionBridgeState::latest_status(MaxAge max_age) const {
    if (!status_ || !is_fresh(status_->received_at, max_age)) return std::nullopt;
    return status_;
}

std::optional<StatusRecord> ExtensionBridgeState::latest_tab_event(MaxAge max_age) const {
    if (!tab_ || !is_fresh(tab_->received_at, max_age)) return std::nullopt;
    return tab_;
}

std::optional<DomBatch> ExtensionBridgeState::latest_dom_batch(MaxAge max_age) const {
    if (dom_batches_.empty() || !is_fresh(dom_batches_.back().received_at, max_age)) return std::nullopt;
    return dom_batches_.back();
}

std::optional<DomBatch> ExtensionBridgeState::dom_batch_after(std::uint64_t sequence) const {
    // Sequences rise from front to back, so the first match is the oldest newer batch. With 3, 4
    // and 5 held, asking after 3 gives 4.
    for (const auto& batch : dom_batches_)
        if (batch.sequence > sequence) return batch;
    return std::nullopt;
}

std::string ExtensionBridgeState::latest_snapshot_received_at() const {
    return snapshot_ ? snapshot_->received_at : std::string();
}

std::uint64_t ExtensionBridgeState::latest_snapshot_sequence() const { return snapshot_ ? snapshot_->sequence : 0; }

std::string ExtensionBridgeState::latest_dom_batch_received_at() const {
    return dom_batches_.empty() ? std::string() : dom_batches_.back().received_at;
}

std::vector<ConversationIdConfirmation> ExtensionBridgeState::consume_conversation_id_confirmations() {
    std::vector<ConversationIdConfirmation> out;
    // The swap hands over the queued items without copying and empties the member in one step.
    out.swap(confirmations_);
    return out;
}

void ExtensionBridgeState::apply_images(MessageList& messages) const {
    if (images_.empty()) return;
    for (auto& m : messages) {
        for (auto& b : m.image_blocks) {
            // Data a block already has is never overwritten. The reference is trimmed before the
            // lookup because ingest_one trims the keys it stores.
            if (!b.data_uri.empty()) continue;
            std::string ref = strip(b.img_ref);
            if (ref.empty()) continue;
            if (auto it = images_.find(ref); it != images_.end()) b.data_uri = copy_text(it->second.data_uri);
        }
    }
}

// Keeps three things in step: `images_` and `image_order_` hold the same keys, and `image_chars_`
// is the total length of the stored data. Anything that adds or removes an entry must update all
// three. With room for two entries, storing a, b and then c drops a.
void ExtensionBridgeState::store_image(const std::string& key, std::string_view data_uri) {
    if (key.empty() || data_uri.empty()) return;
    if (auto it = images_.find(key); it != images_.end()) {
        // The old length is part of the total, so subtracting it first cannot take the unsigned
        // count below zero. A replaced image keeps its old place in the eviction order.
        image_chars_ = image_chars_ - it->second.data_uri.size() + data_uri.size();
        it->second.data_uri = copy_text(data_uri);
        return;
    }
    // Drops the oldest images until both limits leave room for the new one; the empty test comes
    // first so that `image_order_.front()` is never read from an empty list.
    while (!images_.empty() &&
           (images_.size() >= limits_.max_entries || image_chars_ + data_uri.size() > limits_.max_chars)) {
        // A reference into the list, so the list node must be popped last; likewise the entry's
        // length has to be read before the entry is erased.
        const std::string& oldest = image_order_.front();
        auto it = images_.find(oldest);
        image_chars_ -= it->second.data_uri.size();
        images_.erase(it);
        image_order_.pop_front();
    }
    // The key goes into the list first, because the entry stores the position of that new last
    // node. List iterators stay valid while other nodes come and go.
    image_order_.push_back(key);
    images_.emplace(key, StoredImage{copy_text(data_uri), std::prev(image_order_.end())});
    image_chars_ += data_uri.size();
}

}  // namespace ludra
