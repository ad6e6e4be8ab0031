// SPDX-License-Identifier: MIT
// The branch and counting rules of Claude conversations, over the few facts
// they need from each message. Both the JSON-tree reader (one conversation)
// and the streaming index (the whole archive) extract these facts and share
// these rules, so a listed summary always matches a loaded conversation.
#pragma once

#include "core/import/vendor_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ludra::claude_detail {

struct MessageFacts {
    bool is_object = false;
    std::string uuid;    // trimmed
    std::string parent;  // trimmed parent_message_uuid
    std::optional<double> created;  // created_at
    std::optional<double> updated;  // updated_at
    bool counted = false;  // human or assistant, with a body
    std::uint64_t text_bytes = 0;  // for the size estimate
};

struct ConversationFacts {
    std::string uuid;  // trimmed
    std::string title;  // trimmed name
    std::optional<double> created, updated;
    bool messages_is_list = false;
    std::vector<MessageFacts> messages;
};

std::string find_leaf(const std::vector<MessageFacts>& messages);
std::vector<std::size_t> branch(const std::vector<MessageFacts>& messages, const std::string& leaf);
std::optional<ConversationSummary> summarize(const ConversationFacts& conv);
std::uint64_t text_bytes(const ConversationFacts& conv);

// Attachment names are read as "file_name", else "name", else "title".
inline constexpr const char* kAttachmentLists[] = {"attachments", "files", "sync_sources"};

// White space as Python's str.strip() sees it, for the "blank" tests.
std::string_view trim_unicode(std::string_view s);

}  // namespace ludra::claude_detail
