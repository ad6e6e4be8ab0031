// SPDX-License-Identifier: MIT
// What the import needs of the service whose archives this edition reads:
// conversation summaries for the list, one raw conversation for the page's
// conversion script, and the service's address of a conversation.
#pragma once

#include "core/import/export_zip.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

// The web address of the chat service.
inline constexpr std::string_view kClaudeServiceOrigin = "https://claude.ai";
// parent_message_uuid of a conversation's first message.
inline constexpr std::string_view kClaudeRootMessageUuid = "00000000-0000-4000-8000-000000000000";

struct ConversationSummary {
    std::string conv_id;
    std::string title;  // may be empty
    std::optional<double> create_time;  // seconds since the epoch
    std::optional<double> update_time;
    int message_count = 0;  // messages that remain after conversion
    int image_count = 0;
    bool has_branches = false;  // some message has more than one reply
};

// One thing that could not be read of an archive's conversations. Reasons:
// "malformed"       conversation `position` of the member is not valid JSON
//                   and was skipped; the ones after it were read;
// "malformed_rest"  the member's JSON breaks (or ends) at conversation
//                   `position`: from there on nothing more could be read;
// "damaged"         the member's data is damaged (bad compressed data, a read
//                   error): from conversation `position` on nothing more could
//                   be read (1: nothing at all);
// "checksum"        the member was read to its end but its checksum does not
//                   match: what was listed may hold wrong text.
struct ReadProblem {
    std::string reason;
    std::string member;  // the member's display name
    int position = 0;    // conversation number in the member, from 1
};

// The problems of one archive. A crafted archive can hold any number of
// broken conversations: only the first kMaxReadProblems are kept, the count
// covers all of them.
inline constexpr std::size_t kMaxReadProblems = 50;
struct ReadReport {
    std::vector<ReadProblem> problems;  // in archive order
    int malformed = 0;                  // conversations skipped as malformed, all of them
    bool incomplete = false;            // a member could not be read to its end
    bool empty() const { return problems.empty() && malformed == 0 && !incomplete; }
};

struct VendorReader {
    ExportKind kind = ExportKind::unknown;
    std::string parser_global;
    std::string parser_entry;
    std::function<std::vector<ConversationSummary>(const ExportZip&)> list_conversations;
    // The raw conversation, or none when the archive has no such conversation.
    std::function<std::optional<nlohmann::ordered_json>(const ExportZip&, const std::string& conv_id)>
        load_conversation;
    // What list_conversations could not read.
    std::function<ReadReport(const ExportZip&)> read_report;
    // Given an empty id: the address prefix.
    std::function<std::string(const std::string& conv_id)> conversation_url;
};

// A fresh reader for "claude"; none for any other kind.
std::optional<VendorReader> reader_for(ExportKind kind);

// Claude conversations (the export's message list, as JSON).
// The newest message with an id: greatest (created_at, else updated_at, else 0;
// position in the list). Empty when no message has an id.
std::string find_leaf_uuid(const nlohmann::ordered_json& messages);
// Positions in `messages` of the branch that ends at `leaf`, oldest first:
// parent links followed from the leaf up to the root marker, an unknown id or
// a message seen before. Older exports link no messages at all; their branch
// is every message in order of created_at.
std::vector<std::size_t> leaf_chain(const nlohmann::ordered_json& messages, const std::string& leaf);
// The summary row of one conversation; none when it cannot be listed.
std::optional<ConversationSummary> summarize_claude_conversation(const nlohmann::ordered_json& conversation);
// What the page's conversion script receives: uuid, name, chat_messages and
// the leaf as current_leaf_message_uuid. None when chat_messages is not a list.
std::optional<nlohmann::ordered_json> claude_conversation_for_page(const nlohmann::ordered_json& conversation);

// Seconds since the epoch of an ISO-8601 time ("Z" or an offset; none of
// them counts as UTC); none for empty or unreadable text.
std::optional<double> parse_export_time(std::string_view text);

}  // namespace ludra
