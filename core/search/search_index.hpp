// SPDX-License-Identifier: MIT
// The search index of saved conversations: one private SQLite file in the
// data folder with an FTS5 table of every message. The writer of saved
// conversations puts each conversation after its files are written; the
// search page and `--search` ask it. The index is a copy: a failed write
// never fails a save, and a rebuild from the save folder restores it.
#pragma once

#include "core/base/clock.hpp"
#include "core/search/search_query.hpp"
#include "core/search/search_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace ludra::search {

// Bumped whenever the tables or the tokenizer change: an index of another
// version is rebuilt, never read.
inline constexpr int kSchemaVersion = 1;

// The index file in the data folder.
std::filesystem::path default_index_path();

class SearchError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class SortOrder { Relevance, Date };

struct SearchRequest {
    std::string query;
    SortOrder sort = SortOrder::Relevance;
    std::size_t offset = 0;          // conversations to skip (paging)
    std::size_t limit = 20;          // conversations to return
    std::size_t snippets = 3;        // matching messages shown per conversation
    std::size_t snippet_chars = 160; // length of one snippet
};

struct SnippetPart {
    std::string text;
    bool hit = false;  // a match, to be highlighted
};

struct MessageHit {
    int place = 0;  // 0: the title
    std::string role;  // "title" for the title
    std::int64_t time = 0;
    bool in_code = false;  // the snippet comes from code or artifact text
    std::vector<SnippetPart> snippet;
};

struct ConversationHit {
    std::string vendor, conv_id, title, project;
    std::vector<std::string> tags;
    std::int64_t created_at = 0, updated_at = 0, saved_at = 0;
    std::int64_t date = 0;  // updated, else created, else saved
    int message_count = 0;
    std::map<std::string, std::vector<std::string>> files;
    std::size_t hits = 0;  // matching messages
    bool title_hit = false;
    double score = 0;
    std::vector<MessageHit> messages;  // the first matching messages, in order
};

struct SearchResults {
    ParsedQuery query;
    std::vector<ConversationHit> conversations;  // the requested page
    std::size_t total_conversations = 0;         // all matching conversations
    std::size_t total_hits = 0;                  // all matching messages
    double elapsed_ms = 0;
};

struct IndexStats {
    std::size_t conversations = 0;
    std::size_t messages = 0;
    std::size_t text_bytes = 0;  // prose and code as given, uncompressed
};

class SearchIndex {
public:
    enum class Access { ReadWrite, ReadOnly };

    // Opens the index, creating an empty one (owner-only) when the file is
    // missing and `access` allows. Throws SearchError when the file cannot
    // be opened; an index of another version opens with needs_rebuild().
    explicit SearchIndex(const std::filesystem::path& path, Access access = Access::ReadWrite,
                         const Clock& clock = system_clock());
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Another version, or not an index: search() and put() refuse it.
    bool needs_rebuild() const { return needs_rebuild_; }

    // Adds or replaces conversations, all in one transaction. Throws
    // SearchError (nothing is changed then).
    void put(const IndexedConversation& conversation);
    void put(const std::vector<IndexedConversation>& conversations);
    // False when the index did not hold it.
    bool remove(std::string_view vendor, std::string_view conv_id);

    SearchResults search(const SearchRequest& request);

    // Whether `path` is a file of a saved conversation the index knows.
    bool knows_file(const std::filesystem::path& path);
    IndexStats stats();

    // Small facts kept beside the tables: the save folder the index was
    // built from, the time of the last write.
    std::optional<std::string> meta(std::string_view key);
    void set_meta(std::string_view key, std::string_view value);

    // Merges the index into as few pieces as possible (after a rebuild).
    void optimize();
    // How writes reach the disk. Wal (the default): a write-ahead log synced
    // at checkpoints, readers never blocked. Rollback: SQLite's classic
    // journal, synced on every commit. None: no journal and no syncing, for a
    // new file that is thrown away when anything goes wrong (the rebuild).
    enum class Journal { Wal, Rollback, None };
    void set_journal(Journal journal);
    // Closes the connection; every later call fails.
    void close();

private:
    struct ConversationFacts;
    const ConversationFacts& facts_locked();
    void create_schema();
    void put_locked(const IndexedConversation& c);
    void delete_conversation_locked(std::int64_t conv);
    void exec(const char* sql);
    void touch_locked();
    void check_version_locked();
    std::uint64_t current_version_locked();
    void for_each_match_locked(const std::string& expr, const std::function<void(std::int64_t)>& fn);

    std::filesystem::path path_;
    const Clock& clock_;
    sqlite3* db_ = nullptr;
    bool needs_rebuild_ = false;
    bool read_only_ = false;
    std::uint64_t data_version_ = 0;
    std::uint64_t local_writes_ = 0;  // own commits, which data_version does not count
    // The running search's receiver of matching keys.
    const std::function<void(std::int64_t)>* key_sink_ = nullptr;
    std::mutex mutex_;
    std::unique_ptr<ConversationFacts> facts_;  // read once per change of the file
};

// Keys of the meta table.
inline constexpr const char* kMetaSaveRoot = "save_root";
inline constexpr const char* kMetaWrittenAt = "written_at";  // milliseconds since the epoch

}  // namespace ludra::search
