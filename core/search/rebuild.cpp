// SPDX-License-Identifier: MIT
#include "core/search/rebuild.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/search/search_index.hpp"
#include "core/search/sqlite_util_p.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <random>

namespace ludra::search {
namespace fs = std::filesystem;

namespace {

// Conversations per transaction of the rebuild.
constexpr std::size_t kBatch = 100;

// Turns a ledger time into a number, with 0 meaning unknown. Numbers are taken as they are,
// without any fraction.
std::int64_t time_value(const nlohmann::json& v) {
    if (v.is_number()) return v.get<std::int64_t>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Only a string with a 'T' or 'Z' counts as ISO time. "2025-03-01 18:15:00" has neither
        // and goes to parse_local_time, the form the ledger uses for saved_at.
        if (std::int64_t t = parse_iso_time(s); t && (s.find('T') != std::string::npos || s.find('Z') != std::string::npos))
            return t;
        return parse_local_time(s);
    }
    return 0;
}

// A missing key and a value of another type both give an empty string, so older records need no
// special case.
std::string text_of(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool file_exists(const std::string& p) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent, and so
    // does a directory.
    return fs::is_regular_file(fs::path(p), ec);
}

std::string temp_name() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(rng() % 100000000);
}

// For clean-up steps whose failure must not hide the real result or error.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Puts the finished index `fresh` in the place of `target`. An existing
// index may be open in the running program (with its write-ahead log):
// SQLite's backup copies the new pages into it under its own locking, so
// that connection simply sees the new index. A file that is no database is
// replaced.
void put_in_place(const fs::path& fresh, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        // Logs left by an index that is gone would be read into the new one.
        remove_quietly(target.string() + "-wal");
        remove_quietly(target.string() + "-shm");
        // rebuild_index() creates the fresh file in the target's own folder, so this is a rename
        // within one directory and not a copy.
        fs::rename(fresh, target, ec);
        if (ec) throw SearchError("cannot move the new index into place: " + ec.message());
        return;
    }
    sqlite3* dst = nullptr;
    sqlite3* src = nullptr;
    // Without the CREATE flag, a target that vanished since the check above gives an error instead
    // of a new empty database.
    int rc = sqlite3_open_v2(target.string().c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_open_v2(fresh.string().c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(dst, 10000);
        if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
            do {
                // -1 asks for all remaining pages in one step. Success is SQLITE_DONE, which ends
                // the loop; a busy or locked database is tried again after 50 ms.
                rc = sqlite3_backup_step(b, -1);
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
            } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
            // Finish releases the backup and turns the SQLITE_DONE of a complete copy into
            // SQLITE_OK, the value tested below. After a fatal step error it returns that error.
            rc = sqlite3_backup_finish(b);
        } else {
            rc = sqlite3_errcode(dst);
        }
    }
    // The fresh index was built with Journal::None, so write-ahead logging is switched on again
    // for the file in use.
    if (rc == SQLITE_OK) sqlite3_exec(dst, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // The message belongs to the connection, so it is copied before the connection is closed.
    const std::string error = dst ? sqlite3_errmsg(dst) : "out of memory";
    // Closing a null handle does nothing, so this also serves the case where src was never opened.
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
    // Once the unusable file is removed, the second call finds no target and takes the rename
    // branch, which also clears leftover logs.
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
        remove_quietly(target);
        put_in_place(fresh, target);
        return;
    }
    if (rc != SQLITE_OK) throw SearchError("cannot put the new index in place: " + error);
    remove_quietly(fresh);
}

}  // namespace

// The same key finds the folder in the ledger and marks the index with its folder. If its form
// changes, existing ledger entries are no longer found and existing indexes count as OtherFolder.
std::string save_root_key(const fs::path& save_dir) {
    std::error_code ec;
    // The weak form also accepts a folder that does not exist yet. If resolving fails, the path is
    // used as it was given.
    auto resolved = fs::weakly_canonical(fs::absolute(save_dir, ec), ec);
    std::string text = ec ? save_dir.string() : resolved.string();
    text = replace_all(text, "\\", "/");
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With the slashes turned and trimmed above, "C:\Chats\" ends as "c:/chats". A lone "/" stays,
    // as the trimming stops at one character.
    return to_lower_ascii(text);
}

// A missing file gives an empty list without a log entry. Broken JSON or a missing "roots" throws
// inside and ends in the handler below, which logs it.
std::vector<SavedRecord> read_ledger_records(const fs::path& ledger_path, const fs::path& save_dir) {
    std::vector<SavedRecord> out;
    try {
        auto text = read_file(ledger_path);
        if (!text) return out;
        const auto top = nlohmann::json::parse(*text);
        const auto& roots = top.at("roots");
        auto it = roots.find(save_root_key(save_dir));
        if (it == roots.end() || !it->is_object()) return out;
        for (auto e = it->begin(); e != it->end(); ++e) {
            if (!e.value().is_object()) continue;
            const std::string& key = e.key();
            // Only the first colon separates, so an id may contain colons itself: "v:ab:12" gives
            // vendor "v" and id "ab:12". Keys without a colon are skipped.
            const auto colon = key.find(':');
            if (colon == std::string::npos) continue;
            SavedRecord r;
            r.vendor = key.substr(0, colon);
            r.conv_id = key.substr(colon + 1);
            const auto& entry = e.value();
            r.base = text_of(entry, "base");
            r.saved_at = text_of(entry, "saved_at");
            r.title = text_of(entry, "title");
            r.project = text_of(entry, "project");
            if (auto p = entry.find("paths"); p != entry.end() && p->is_array())
                for (const auto& x : *p)
                    if (x.is_string()) r.paths.push_back(x.get<std::string>());
            if (auto t = entry.find("tags"); t != entry.end() && t->is_array())
                for (const auto& x : *t)
                    if (x.is_string()) r.tags.push_back(x.get<std::string>());
            // A time that is absent stays 0, which tells conversation_from_saved() to look for it
            // in the Markdown file.
            if (auto c = entry.find("created_at"); c != entry.end()) r.created_at = time_value(*c);
            if (auto u = entry.find("updated_at"); u != entry.end()) r.updated_at = time_value(*u);
            out.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        log_warning("Search: the ledger could not be read", {{"error", e.what()}});
        // Records read before the error are dropped as well, so callers get the whole list or none
        // of it.
        out.clear();
    }
    return out;
}

fs::path markdown_path_of(const SavedRecord& record) {
    // Walks from the back, where the newest path stands. With a.md, a.pdf and b.md listed and b.md
    // deleted, the result is a.md.
    for (auto it = record.paths.rbegin(); it != record.paths.rend(); ++it) {
        if (to_lower_ascii(fs::path(*it).extension().string()) == ".md" && file_exists(*it)) return *it;
    }
    return {};
}

// The ledger's values come first and the Markdown only fills gaps. md may be null; the record then
// has no messages and can be found by its title and other fields.
IndexedConversation conversation_from_saved(const SavedRecord& r, const SavedMarkdown* md) {
    IndexedConversation c;
    c.vendor = r.vendor;
    c.conv_id = r.conv_id;
    // The base name is the last resort, for records that have no title in either place.
    c.title = !r.title.empty() ? r.title : (md && !md->title.empty()) ? md->title : r.base;
    c.project = r.project;
    // The two tag lists are never merged: one tag in the ledger is enough to ignore those of the
    // file.
    c.tags = !r.tags.empty() ? r.tags : md ? md->tags : std::vector<std::string>{};
    c.saved_at = parse_local_time(r.saved_at);
    c.created_at = r.created_at;
    c.updated_at = r.updated_at;
    if (md) {
        std::int64_t first = 0, last = 0;
        for (const auto& m : md->messages) {
            // Messages without a time carry 0 and must not become the earliest. Times of 0, 500
            // and 300 give first 300 and last 500.
            if (!m.time) continue;
            if (!first || m.time < first) first = m.time;
            last = std::max(last, m.time);
        }
        if (!c.created_at) c.created_at = first;
        // Without any message time, the save time in the file's header stands in for the last
        // change.
        if (!c.updated_at) c.updated_at = last ? last : parse_local_time(md->saved_at);
        c.messages = md->messages;
    }
    for (const auto& p : r.paths) {
        if (!file_exists(p)) continue;
        std::string ext = to_lower_ascii(fs::path(p).extension().string());
        if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
        // Files are grouped by lower-case extension without the dot, so "A.MD" and "b.md" share
        // the list "md".
        auto& list = c.files[ext];
        if (!list_contains(list, p)) list.push_back(p);
    }
    return c;
}

RebuildStats rebuild_index(const fs::path& index_path, const fs::path& save_dir, const fs::path& ledger_path,
                           const RebuildProgress& progress, const Clock& clock) {
    const auto t0 = std::chrono::steady_clock::now();
    RebuildStats stats;
    // Taken before the ledger is read. Taken later, it could hide a save that happened in between.
    const auto started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    const std::vector<SavedRecord> records = read_ledger_records(ledger_path, save_dir);
    std::error_code ec;
    if (!index_path.parent_path().empty()) fs::create_directories(index_path.parent_path(), ec);
    // The name is hidden by its leading dot and carries a random number, for example
    // ".search.db.rebuild-4821" for "search.db", so leftovers of a broken-off rebuild are unlikely
    // to be in the way.
    const fs::path fresh = index_path.parent_path() / ("." + index_path.filename().string() + ".rebuild-" + temp_name());
    try {
        {
            // The enclosing block closes this index before put_in_place() moves or reads the file.
            SearchIndex index(fresh, SearchIndex::Access::ReadWrite, clock);
            // The file can do without a journal because a half-built one is never used: the
            // handler below deletes it.
            index.set_journal(SearchIndex::Journal::None);
            std::vector<IndexedConversation> batch;
            std::size_t done = 0;
            if (progress) progress(0, records.size());
            for (const auto& r : records) {
                const fs::path md_path = markdown_path_of(r);
                std::optional<SavedMarkdown> md;
                if (!md_path.empty()) {
                    if (auto text = read_file(md_path)) md = read_saved_markdown(*text);
                }
                if (!md) ++stats.without_markdown;
                batch.push_back(conversation_from_saved(r, md ? &*md : nullptr));
                // The statistics are read from the batch before it is written and cleared.
                stats.messages += batch.back().messages.size();
                for (const auto& m : batch.back().messages) stats.text_bytes += m.text.size() + m.code.size();
                // 250 records are written as 100 and 100 here, and the last 50 after the loop.
                if (batch.size() >= kBatch) {
                    index.put(batch);
                    batch.clear();
                }
                ++done;
                // Counts conversations prepared; up to a batch of them may still be waiting to be
                // written.
                if (progress) progress(done, records.size());
            }
            if (!batch.empty()) index.put(batch);
            stats.conversations = records.size();
            index.optimize();
            index.set_meta(kMetaSaveRoot, save_root_key(save_dir));
            // The ledger as read at the start: a save during the rebuild
            // leaves the ledger newer, and the next check rebuilds again.
            index.set_meta(kMetaWrittenAt, std::to_string(started_ms));
        }
        put_in_place(fresh, index_path);
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return stats;
}

// The checks run from the most basic to the finest, and the first that fails decides. Errors while
// opening or reading end as Unusable, so the caller needs no handler.
Freshness index_freshness(const fs::path& index_path, const fs::path& save_dir, const fs::path& ledger_path) {
    std::error_code ec;
    if (!fs::exists(index_path, ec)) return Freshness::Missing;
    try {
        SearchIndex index(index_path, SearchIndex::Access::ReadOnly);
        if (index.needs_rebuild()) return Freshness::Unusable;
        if (index.meta(kMetaSaveRoot).value_or("") != save_root_key(save_dir)) return Freshness::OtherFolder;
        // An index without this entry counts as written at 0, so any ledger with a later time
        // makes it Older. Text that is no number throws and gives Unusable.
        const std::int64_t written = std::stoll(index.meta(kMetaWrittenAt).value_or("0"));
        const auto ledger_time = fs::last_write_time(ledger_path, ec);
        // If the ledger's time cannot be read, for example because there is no ledger, there is
        // nothing to compare and the index counts as Fresh.
        if (!ec) {
            // The file clock may count from another epoch than the system clock, so the time is
            // converted before it is compared with the stored milliseconds.
            const auto ledger_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::file_clock::to_sys(ledger_time).time_since_epoch())
                                       .count();
            // Equal milliseconds still count as Fresh: with 4000 stored, a ledger time of 4000
            // passes and 4001 does not.
            if (ledger_ms > written) return Freshness::Older;
        }
        return Freshness::Fresh;
    } catch (const std::exception&) {
        return Freshness::Unusable;
    }
}

}  // namespace ludra::search
