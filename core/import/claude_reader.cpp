// SPDX-License-Identifier: MIT
// The Claude reader over JSON trees (one conversation at a time) and the
// reader record the import routes use; listing and loading go through the
// per-archive index (export_index_p.hpp).
#include "core/import/claude_branch_p.hpp"
#include "core/import/export_index_p.hpp"
#include "core/import/vendor_reader.hpp"

#include "core/base/text_util.hpp"
#include "core/bridge/bridge_time.hpp"

#include <nlohmann/json.hpp>

namespace ludra {
using J = nlohmann::ordered_json;
using namespace claude_detail;

std::optional<double> parse_export_time(std::string_view text) {
    auto t = parse_iso_time(trim_view(text));
    if (!t) return std::nullopt;
    double secs = static_cast<double>(t->wall.time_since_epoch().count()) + t->fraction;
    // Wall time minus offset gives UTC: 12:00 with an offset of 32400 seconds becomes 03:00.
    // Without an offset the wall time is used as it stands.
    if (t->offset_seconds) secs -= *t->offset_seconds;
    return secs;
}

namespace {

// A missing key and a value that is not text both read as empty. The view points into `obj` and
// must not outlive it.
std::string_view str_view(const J& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

std::optional<double> time_of(const J& obj, const char* key) {
    auto s = str_view(obj, key);
    return s.empty() ? std::nullopt : parse_export_time(s);
}

// True when an entry in one of the attachment lists has a name that is not blank; it makes a
// message without text count as having a body.
bool named_attachment(const J& m) {
    for (const char* list : kAttachmentLists) {
        auto it = m.find(list);
        if (it == m.end() || !it->is_array()) continue;
        for (const auto& a : *it) {
            if (!a.is_object()) continue;
            for (const char* key : {"file_name", "name", "title"}) {
                auto v = str_view(a, key);
                if (v.empty()) continue;
                if (!trim_unicode(v).empty()) return true;
                // The first name that is not empty decides for this attachment. With file_name " "
                // and name "a.txt" the blank file_name wins and the attachment does not count.
                break;
            }
        }
    }
    return false;
}

// Follows the same rules as message_facts() in export_index.cpp, which reads another JSON type.
// Change both together, or the listing and summarize_claude_conversation() will disagree.
MessageFacts message_facts(const J& m) {
    MessageFacts f;
    if (!m.is_object()) return f;
    f.is_object = true;
    f.uuid = trim_unicode(str_view(m, "uuid"));
    f.parent = trim_unicode(str_view(m, "parent_message_uuid"));
    f.created = time_of(m, "created_at");
    f.updated = time_of(m, "updated_at");
    auto text = trim_unicode(str_view(m, "text"));
    bool body = !text.empty();
    std::uint64_t part_bytes = 0;
    int parts = 0;
    auto content = m.find("content");
    if (content != m.end() && content->is_array()) {
        for (const auto& p : *content) {
            if (!p.is_object()) continue;
            // A part with a type is a body even when it carries no text of its own.
            if (!str_view(p, "type").empty()) body = true;
            auto pt = str_view(p, "text");
            if (!pt.empty()) {
                part_bytes += pt.size();
                ++parts;
            }
        }
    }
    // The message's own trimmed text takes precedence over its parts. Otherwise one byte is added
    // between parts: parts of 3 and 4 bytes give 8.
    f.text_bytes = !text.empty() ? text.size() : part_bytes + (parts > 1 ? parts - 1 : 0);
    if (!body) body = named_attachment(m);
    auto sender = to_lower_ascii(trim_view(str_view(m, "sender")));
    f.counted = body && (sender == "human" || sender == "assistant");
    return f;
}

std::vector<MessageFacts> all_facts(const J& messages) {
    std::vector<MessageFacts> out;
    if (!messages.is_array()) return out;
    out.reserve(messages.size());
    // Elements that are not objects still get an entry, so the positions from leaf_chain() match
    // those in the JSON array.
    for (const auto& m : messages) out.push_back(message_facts(m));
    return out;
}

}  // namespace

std::string find_leaf_uuid(const J& messages) { return find_leaf(all_facts(messages)); }

// Gives positions in `messages` from the start of the conversation to `leaf`.
std::vector<std::size_t> leaf_chain(const J& messages, const std::string& leaf) {
    return branch(all_facts(messages), leaf);
}

std::optional<ConversationSummary> summarize_claude_conversation(const J& conversation) {
    if (!conversation.is_object()) return std::nullopt;
    ConversationFacts c;
    c.uuid = trim_unicode(str_view(conversation, "uuid"));
    c.title = trim_unicode(str_view(conversation, "name"));
    c.created = time_of(conversation, "created_at");
    c.updated = time_of(conversation, "updated_at");
    auto msgs = conversation.find("chat_messages");
    c.messages_is_list = msgs != conversation.end() && msgs->is_array();
    if (c.messages_is_list) c.messages = all_facts(*msgs);
    return summarize(c);
}

// Builds the object handed to the page's parser: uuid, name and messages are copied unchanged, and
// the leaf is worked out here. Nothing is returned when the messages are not a list.
std::optional<J> claude_conversation_for_page(const J& conversation) {
    if (!conversation.is_object()) return std::nullopt;
    auto msgs = conversation.find("chat_messages");
    if (msgs == conversation.end() || !msgs->is_array()) return std::nullopt;
    J out = J::object();
    out["uuid"] = conversation.contains("uuid") ? conversation["uuid"] : J("");
    out["name"] = conversation.contains("name") ? conversation["name"] : J("");
    out["chat_messages"] = *msgs;
    // Empty when no message has a uuid.
    out["current_leaf_message_uuid"] = find_leaf_uuid(*msgs);
    return out;
}

std::optional<VendorReader> reader_for(ExportKind kind) {
    if (kind != ExportKind::claude) return std::nullopt;
    VendorReader r;
    r.kind = ExportKind::claude;
    r.parser_global = "LUDRA_CLAUDE_PARSE";
    r.parser_entry = "parseClaudeConversationApiResponse";
    // Listing, loading and the report all ask for the index of the same archive, so while it stays
    // cached the archive is scanned once.
    r.list_conversations = [](const ExportZip& zip) { return export_index_for(zip)->listing(); };
    r.load_conversation = [](const ExportZip& zip, const std::string& conv_id) -> std::optional<J> {
        // The index holds trimmed uuids, so the requested id is trimmed before the lookup. An id
        // it does not know gives nothing, while changed bytes make load() throw.
        auto raw = export_index_for(zip)->load(zip, trim(conv_id));
        if (!raw) return std::nullopt;
        return claude_conversation_for_page(*raw);
    };
    r.read_report = [](const ExportZip& zip) { return export_index_for(zip)->report(); };
    r.conversation_url = [](const std::string& conv_id) {
        return std::string(kClaudeServiceOrigin) + "/chat/" + conv_id;
    };
    return r;
}

}  // namespace ludra
