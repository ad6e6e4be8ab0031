// SPDX-License-Identifier: MIT
// Rebuilding the search index from the save folder: the ledger's records
// (import_index.json) name each conversation's files, and its Markdown file
// holds every message with its role. Also the check whether the index is
// missing or older than what was saved.
#pragma once

#include "core/base/clock.hpp"
#include "core/search/search_record.hpp"
#include "core/search/saved_markdown.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ludra::search {

// One conversation as the ledger records it. Records written by newer saves
// may also carry the title, project, tags and times; older ones have only the
// base name, the save time and the paths.
struct SavedRecord {
    std::string vendor;
    std::string conv_id;
    std::string base;
    std::string saved_at;  // local "%Y-%m-%d %H:%M:%S"
    std::vector<std::string> paths;
    std::string title;
    std::string project;
    std::vector<std::string> tags;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The ledger's key of a save folder: the resolved absolute path with forward
// slashes, no trailing slash, lower-cased.
std::string save_root_key(const std::filesystem::path& save_dir);

// The records of `save_dir` in the ledger file; empty when it is missing or
// unreadable.
std::vector<SavedRecord> read_ledger_records(const std::filesystem::path& ledger_path,
                                             const std::filesystem::path& save_dir);

// The index record of a saved conversation: the Markdown file's messages
// (when there is one) and what the record knows. Files that no longer exist
// are left out.
IndexedConversation conversation_from_saved(const SavedRecord& record, const SavedMarkdown* markdown);

// The Markdown file of a record: its newest existing ".md" path, or empty.
std::filesystem::path markdown_path_of(const SavedRecord& record);

struct RebuildStats {
    std::size_t conversations = 0;
    std::size_t messages = 0;
    std::size_t without_markdown = 0;  // indexed by title only
    std::size_t text_bytes = 0;
    double seconds = 0;
};

// done, total (conversations)
using RebuildProgress = std::function<void(std::size_t, std::size_t)>;

// Builds a new index beside `index_path` and puts it in place in one step:
// readers of the old index see either the old or the new one. Throws
// SearchError when the new index cannot be written or put in place.
RebuildStats rebuild_index(const std::filesystem::path& index_path, const std::filesystem::path& save_dir,
                           const std::filesystem::path& ledger_path, const RebuildProgress& progress = {},
                           const Clock& clock = system_clock());

enum class Freshness {
    Fresh,
    Missing,      // no index file
    Unusable,     // not an index, or one of another version
    OtherFolder,  // built for another save folder
    Older,        // the ledger changed after the index's last write
};

Freshness index_freshness(const std::filesystem::path& index_path, const std::filesystem::path& save_dir,
                          const std::filesystem::path& ledger_path);
inline bool needs_rebuild(Freshness f) { return f != Freshness::Fresh; }

}  // namespace ludra::search
