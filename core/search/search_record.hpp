// SPDX-License-Identifier: MIT
// What the search index keeps of one saved conversation: a plain record the
// writer of saved conversations fills after the files are written, and the
// rebuild fills from the save folder.
#pragma once

#include "core/model/message_model.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ludra::search {

struct IndexedMessage {
    int place = 0;              // 1, 2, ... as numbered in the saved files
    std::string role;           // user, assistant, system, tool, participant (anything else: other)
    std::int64_t time = 0;      // seconds since the epoch; 0 when unknown
    std::string text;           // the prose
    std::string code;           // code blocks and artifact sources, kept apart so hits in them show as code
};

struct IndexedConversation {
    std::string vendor;         // "claude"
    std::string conv_id;
    std::string title;
    std::string project;        // empty: none
    std::vector<std::string> tags;
    std::int64_t created_at = 0;  // seconds since the epoch; 0 when unknown
    std::int64_t updated_at = 0;
    std::int64_t saved_at = 0;
    std::map<std::string, std::vector<std::string>> files;  // format ("md", "html", ...) -> paths written
    std::vector<IndexedMessage> messages;
};

// A message of the save road as the index takes it: code blocks and artifact
// bodies go to `code`, fenced code in the text too; image and other markers
// leave their readable text (alternative text, captions) in the prose.
IndexedMessage indexed_message(const MessageRecord& m, int place);

// Splits Markdown text into its prose and the contents of its fenced code
// blocks (fence lines and info strings dropped).
struct ProseAndCode {
    std::string prose;
    std::string code;
};
ProseAndCode split_fenced_code(std::string_view markdown);

// Seconds since the epoch of an ISO 8601 time ("2025-03-01T09:15:30.123Z",
// "+09:00" offsets; no zone counts as UTC) or 0.
std::int64_t parse_iso_time(std::string_view text);
// Seconds since the epoch of a local "YYYY-MM-DD HH:MM[:SS]" or 0.
std::int64_t parse_local_time(std::string_view text);

}  // namespace ludra::search
