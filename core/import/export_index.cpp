// SPDX-License-Identifier: MIT
#include "core/import/export_index_p.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/import/claude_branch_p.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using namespace claude_detail;
using namespace import_detail;

namespace {

// ---------------------------------------------------------------- chunks

// Inflated chunks from the helper thread to the scanner, a few at a time.
class ChunkQueue {
public:
    // Waits while the queue is full, which keeps a fast inflater from filling memory. It has no
    // way to be told to stop, so the reader must go on popping until the end.
    bool push(std::string chunk) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return q_.size() < kDepth; });
        q_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }
    // False at the end of the stream.
    bool pop(std::string& chunk) {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !q_.empty() || ended_; });
        // Chunks still queued are handed out first; empty at this point means that end() was
        // called.
        if (q_.empty()) return false;
        chunk = std::move(q_.front());
        q_.pop_front();
        room_.notify_one();
        return true;
    }
    // Has to be called after a failed read as well, or pop() would wait for ever.
    void end() {
        std::lock_guard lock(mu_);
        ended_ = true;
        ready_.notify_all();
    }

private:
    static constexpr std::size_t kDepth = 6;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<std::string> q_;
    bool ended_ = false;
};

// ---------------------------------------------------------------- scanner

// Finds the elements of a top-level JSON array (or a top-level object as the
// only element) in a byte stream, tracking only strings, escapes and
// nesting. Object elements are handed on with their offset in the stream;
// other elements are passed over. Full validation is left to the parser of
// each element; between elements the scanner accepts only separators,
// white space and scalar characters.
class ElementScanner {
public:
    using Emit = std::function<bool(const char* data, std::size_t size, std::uint64_t offset)>;
    // The bytes given to `emit` lie in buf_ and are valid only during the call. Returning false
    // marks the stream as bad and ends the scan.
    explicit ElementScanner(Emit emit) : emit_(std::move(emit)) {}

    // False when the stream is not a JSON array or object of the expected form.
    bool feed(const char* data, std::size_t size) {
        // Once bad, the scanner stays bad and takes no more input.
        if (bad_) return false;
        buf_.append(data, size);
        // Room for the parser's padding after any element in the buffer.
        buf_.reserve(buf_.size() + simdjson::SIMDJSON_PADDING);
        scan();
        // Runs after the scan, since the scan works with pointers into buf_ that erasing would
        // invalidate.
        compact();
        return !bad_;
    }
    // The top-level bracket must have closed. An empty stream fails here too, as done_ was never
    // set.
    bool finish() const { return !bad_ && done_ && !in_string_; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Continues at pos_ with the nesting and string state of the last call, so a chunk may end
    // anywhere, even inside a string or an escape.
    void scan() {
        const char* b = buf_.data();
        const std::size_t n = buf_.size();
        std::size_t pos = pos_;
        while (pos < n && !bad_) {
            if (in_string_) {
                // The previous chunk ended on a backslash, so this first byte is the escaped one
                // and cannot close the string.
                if (escape_pending_) {
                    escape_pending_ = false;
                    ++pos;
                    continue;
                }
                const char* p = b + pos;
                const char* e = b + n;
                const char* q = static_cast<const char*>(std::memchr(p, '"', e - p));
                // Checks whether the quote found is escaped. In a\"b" the first quote is at 2 and
                // the backslash at 1, so the search resumes at 3 and finds the real end at 4.
                for (;;) {
                    const char* bs = static_cast<const char*>(std::memchr(p, '\\', (q ? q : e) - p));
                    if (!bs) break;
                    // The escaped byte is in the next chunk; remember that instead of reading past
                    // the buffer.
                    if (bs + 1 >= e) {
                        escape_pending_ = true;
                        p = e;
                        q = nullptr;
                        break;
                    }
                    p = bs + 2;
                    if (q && p > q) q = static_cast<const char*>(std::memchr(p, '"', e - p));
                }
                if (!q) {
                    pos = n;
                    break;
                }
                in_string_ = false;
                pos = static_cast<std::size_t>(q - b) + 1;
                continue;
            }
            char c = b[pos++];
            switch (c) {
            case ' ': case '\n': case '\r': case '\t': case ',': case ':':
                break;
            case '"':
                if (depth_ == 0) bad_ = true;  // a string at the top, or text after the end
                in_string_ = true;
                break;
            case '{':
            case '[':
                if (depth_ == 0) {
                    // A second top-level value is refused.
                    if (done_ || started_) {
                        bad_ = true;
                        break;
                    }
                    started_ = true;
                    // Elements of an array open at depth 1. A top-level object is itself the
                    // element and opens at depth 0.
                    element_depth_ = c == '[' ? 1 : 0;
                }
                // Only a bracket at element depth starts an element. In [{"a":[1]}] that is the
                // brace at offset 1; the inner bracket opens at depth 2.
                if (depth_ == element_depth_ && elem_start_ == npos) {
                    elem_start_ = pos - 1;
                    elem_object_ = c == '{';
                }
                ++depth_;
                break;
            case '}':
            case ']':
                if (depth_ == 0) {
                    bad_ = true;
                    break;
                }
                --depth_;
                // Back at element depth, so the element is complete. For [{"a":[1]}] it is handed
                // on with offset 1 and size 9.
                if (depth_ == element_depth_ && elem_start_ != npos) {
                    // base_ turns the buffer position into a position in the whole inflated
                    // stream, which load() needs later.
                    if (elem_object_ && !emit_(b + elem_start_, pos - elem_start_, base_ + elem_start_)) bad_ = true;
                    elem_start_ = npos;
                }
                if (depth_ == 0) done_ = true;
                break;
            default:
                if (depth_ == 0) bad_ = true;  // a scalar at the top, or text after the end
                break;
            }
        }
        pos_ = pos;
    }

    // Drops the bytes no element needs any more.
    void compact() {
        // An element still open must be kept from its first byte, so buf_ grows until the whole
        // element has arrived.
        std::size_t keep = elem_start_ != npos ? elem_start_ : pos_;
        if (keep == 0) return;
        // Erasing moves all bytes that remain, so it waits until at least half the buffer or 8 MiB
        // can go.
        if (keep < buf_.size() / 2 && keep < (8u << 20)) return;  // not worth a move yet
        buf_.erase(0, keep);
        // base_ grows by what the positions lose, so stream offsets stay the same.
        base_ += keep;
        pos_ -= keep;
        if (elem_start_ != npos) elem_start_ -= keep;
    }

    Emit emit_;
    std::string buf_;
    std::uint64_t base_ = 0;  // stream offset of buf_[0]
    std::size_t pos_ = 0;
    std::size_t elem_start_ = npos;
    bool elem_object_ = false;
    int depth_ = 0, element_depth_ = 1;
    bool in_string_ = false, escape_pending_ = false;
    bool started_ = false, done_ = false, bad_ = false;
};

// ---------------------------------------------------------------- facts

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// get() returns an error code, so a true result means the key is missing or not text. The view
// belongs to the parser's document and is valid until its next parse.
std::string_view sv(const object& o, const char* key) {
    std::string_view s;
    if (o[key].get_string().get(s)) return {};
    return s;
}

std::optional<double> time_of(const object& o, const char* key) {
    auto s = sv(o, key);
    return s.empty() ? std::nullopt : parse_export_time(s);
}

// Keeps the rule of the JSON-tree reader: the first name that is not empty decides, even when it
// is blank.
bool named_attachment(const object& m) {
    for (const char* list : kAttachmentLists) {
        array items;
        if (m[list].get_array().get(items)) continue;
        for (element a : items) {
            object ao;
            if (a.get_object().get(ao)) continue;
            for (const char* key : {"file_name", "name", "title"}) {
                auto v = sv(ao, key);
                if (v.empty()) continue;
                if (!trim_unicode(v).empty()) return true;
                break;
            }
        }
    }
    return false;
}

// Twin of message_facts() in claude_reader.cpp; both must give the same facts for the same
// message.
MessageFacts message_facts(element e) {
    MessageFacts f;
    object m;
    if (e.get_object().get(m)) return f;
    f.is_object = true;
    f.uuid = trim_unicode(sv(m, "uuid"));
    f.parent = trim_unicode(sv(m, "parent_message_uuid"));
    f.created = time_of(m, "created_at");
    f.updated = time_of(m, "updated_at");
    auto text = trim_unicode(sv(m, "text"));
    bool body = !text.empty();
    std::uint64_t part_bytes = 0;
    int parts = 0;
    array content;
    // No error means that content is a list; a missing or different value just adds no parts.
    if (!m["content"].get_array().get(content)) {
        for (element p : content) {
            object po;
            if (p.get_object().get(po)) continue;
            if (!sv(po, "type").empty()) body = true;
            auto pt = sv(po, "text");
            if (!pt.empty()) {
                part_bytes += pt.size();
                ++parts;
            }
        }
    }
    f.text_bytes = !text.empty() ? text.size() : part_bytes + (parts > 1 ? parts - 1 : 0);
    if (!body) body = named_attachment(m);
    auto sender = to_lower_ascii(trim_view(sv(m, "sender")));
    f.counted = body && (sender == "human" || sender == "assistant");
    return f;
}

// Copies the texts into strings, so the facts outlive the parsed document, which the next
// conversation replaces.
ConversationFacts conversation_facts(const object& o) {
    ConversationFacts c;
    c.uuid = trim_unicode(sv(o, "uuid"));
    c.title = trim_unicode(sv(o, "name"));
    c.created = time_of(o, "created_at");
    c.updated = time_of(o, "updated_at");
    array msgs;
    c.messages_is_list = !o["chat_messages"].get_array().get(msgs);
    if (c.messages_is_list) {
        c.messages.reserve(msgs.size());
        for (element m : msgs) c.messages.push_back(message_facts(m));
    }
    return c;
}

// Falls back to 0, which puts conversations without a time behind those with a positive one.
double sort_key(const ConversationSummary& s) {
    if (s.update_time) return *s.update_time;
    if (s.create_time) return *s.create_time;
    return 0.0;
}

void note(ReadReport& report, const char* reason, const std::string& member, int position) {
    const std::string_view r = reason;
    // A malformed conversation is only counted, as those after it can still be read. "checksum"
    // leaves the report complete because the member was read to its end.
    if (r == "malformed") ++report.malformed;
    else if (r != "checksum") report.incomplete = true;  // the rest of the member is unknown
    // The list of problems is capped, but the count and the flag above still change once it is
    // full.
    if (report.problems.size() < kMaxReadProblems) report.problems.push_back({reason, member, position});
}

// Reads one member into `out`, conversation by conversation, and notes in
// `report` what could not be read. `access` is usable for every
// conversation added.
void index_member(const ExportZip& zip, const ExportEntry& entry, std::size_t member_pos, MemberAccess& access,
                  std::vector<IndexedConversation>& out, ReadReport& report) {
    // Shared by all conversations of the member so that its buffers are reused; each parse
    // overwrites the document before it.
    simdjson::dom::parser parser;
    int position = 0;  // conversations (object elements) met so far
    ElementScanner scanner([&](const char* data, std::size_t size, std::uint64_t offset) {
        // Counted before parsing, so positions start at 1 and include conversations that turn out
        // malformed.
        ++position;
        element doc;
        // The scanner keeps SIMDJSON_PADDING readable bytes after every element.
        if (parser.parse(data, size, false).get(doc)) {
            note(report, "malformed", entry.name, position);
            // Keeps the scan going: the scanner has found the end of this element by its brackets,
            // so the next one is unaffected.
            return true;
        }
        object o;
        if (doc.get_object().get(o)) return true;
        ConversationFacts facts = conversation_facts(o);
        // Without an id the conversation could not be asked for, so it is left out and not noted
        // as a problem.
        if (facts.uuid.empty()) return true;
        IndexedConversation ic;
        ic.conv_id = facts.uuid;
        ic.member = member_pos;
        ic.offset = offset;
        ic.length = size;
        ic.text_bytes = text_bytes(facts);
        // May be empty, for instance without messages. Such a conversation can still be loaded by
        // id but is not listed.
        ic.summary = summarize(facts);
        out.push_back(std::move(ic));
        return true;
    });

    ChunkQueue queue;
    std::exception_ptr failure;
    std::thread inflater([&] {
        try {
            stream_member(zip.handle(), entry,
                          [&](const char* d, std::size_t n) { return queue.push(std::string(d, n)); }, access);
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is carried over
            // to the calling thread.
            failure = std::current_exception();
        }
        queue.end();
    });
    // After the JSON broke off, the rest is still inflated (and dropped) to
    // tell a damaged member from one that was written broken.
    bool structure_ok = true;
    std::string chunk;
    // Must run to the end of the stream even after the scanner gave up: otherwise push() could
    // block on a full queue and the join below would never return.
    while (queue.pop(chunk)) {
        if (structure_ok && !scanner.feed(chunk.data(), chunk.size())) structure_ok = false;
    }
    // Only after the join may `failure` and `access` be used here, as the helper thread writes
    // both.
    inflater.join();
    structure_ok = structure_ok && scanner.finish();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log_swallowed_exception("import: export member damaged", {{"member", entry.name}, {"error", e.what()}});
        }
        // Read to its end, the check failed: everything was listed, maybe with wrong text.
        if (structure_ok) note(report, "checksum", entry.name, 0);
        else note(report, "damaged", entry.name, position + 1);
    } else if (!structure_ok) {
        // Names the conversation after the last complete one: if the third is cut off, position is
        // 2 and the note says 3.
        note(report, "malformed_rest", entry.name, position + 1);
    }
}

// ---------------------------------------------------------------- cache

struct CacheKey {
    std::string path;
    // With size and time in the key, a file replaced under the same path normally gets a new
    // index.
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const CacheKey&) const = default;
};

struct CacheSlot {
    CacheKey key;
    // Guards `index`. Each slot has its own lock, so a long build does not hold up requests for
    // other archives.
    std::mutex build;
    std::shared_ptr<const ExportIndex> index;
};

constexpr std::size_t kCachedArchives = 4;

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::list<std::shared_ptr<CacheSlot>>& cache() {
    static std::list<std::shared_ptr<CacheSlot>> slots;  // most recent first
    return slots;
}

// File errors do not throw here: the path falls back to the given spelling, and the time stays 0
// if it cannot be read.
CacheKey key_of(const fs::path& path) {
    CacheKey key;
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    key.path = (ec ? path : canonical).string();
    key.size = fs::file_size(path, ec);
    auto mtime = fs::last_write_time(path, ec);
    if (!ec) key.mtime = static_cast<std::int64_t>(mtime.time_since_epoch().count());
    return key;
}

}  // namespace

std::shared_ptr<const ExportIndex> ExportIndex::build(const ExportZip& zip) {
    auto index = std::make_shared<ExportIndex>();
    // An archive may hold several members of this name; all go into one index.
    for (const auto* entry : zip.find("conversations.json")) {
        MemberAccess access;
        // The place this member's access data will take in members_. Each conversation stores it,
        // so the push below must happen for every member.
        std::size_t pos = index->members_.size();
        index_member(zip, *entry, pos, access, index->conversations_, index->report_);
        index->members_.push_back(std::move(access));
    }
    for (std::size_t i = 0; i < index->conversations_.size(); ++i) {
        const auto& c = index->conversations_[i];
        // When an id occurs twice, load() finds the first occurrence.
        index->by_id_.emplace(c.conv_id, i);
        if (c.summary) index->listing_order_.push_back(i);
    }
    auto& conv = index->conversations_;
    // Newest first; conversations with equal times keep their order in the archive.
    std::stable_sort(index->listing_order_.begin(), index->listing_order_.end(), [&](std::size_t a, std::size_t b) {
        return sort_key(*conv[a].summary) > sort_key(*conv[b].summary);
    });
    return index;
}

std::vector<ConversationSummary> ExportIndex::listing() const {
    std::vector<ConversationSummary> out;
    out.reserve(listing_order_.size());
    for (std::size_t i : listing_order_) out.push_back(*conversations_[i].summary);
    return out;
}

// Reads just the bytes of one conversation, using the offset and length noted while indexing.
// `zip` must be the archive the index was built from.
std::optional<J> ExportIndex::load(const ExportZip& zip, const std::string& conv_id) const {
    auto it = by_id_.find(conv_id);
    if (it == by_id_.end()) return std::nullopt;
    const auto& c = conversations_[it->second];
    std::string bytes = read_member_range(zip.handle(), members_[c.member], c.offset, c.length);
    J conv = J::parse(bytes, nullptr, false);
    // The same bytes parsed as an object during indexing, so a failure now is treated as a changed
    // archive and not as an unknown id.
    if (conv.is_discarded() || !conv.is_object()) throw ExportZipError("conversation bytes changed: " + conv_id);
    return conv;
}

std::shared_ptr<const ExportIndex> export_index_for(const ExportZip& zip) {
    CacheKey key = key_of(zip.path());
    std::shared_ptr<CacheSlot> slot;
    {
        // Held only to find or add the slot, never during a build.
        std::lock_guard lock(cache_mutex());
        auto& slots = cache();
        auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s->key == key; });
        if (it != slots.end()) {
            slot = *it;
            // Taken out here and put back at the front below, so the archive dropped at the limit
            // is the one unused for longest.
            slots.erase(it);
        } else {
            slot = std::make_shared<CacheSlot>();
            slot->key = key;
        }
        slots.push_front(slot);
        while (slots.size() > kCachedArchives) slots.pop_back();
    }
    // One build per archive; other requests for it wait for that build.
    std::lock_guard build(slot->build);
    // If the build throws, the slot stays empty and the next request tries again.
    if (!slot->index) slot->index = ExportIndex::build(zip);
    return slot->index;
}

void clear_export_index_cache() {
    std::lock_guard lock(cache_mutex());
    // Indexes still in use live on through the shared pointers their users hold.
    cache().clear();
}

}  // namespace ludra
