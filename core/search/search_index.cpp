// SPDX-License-Identifier: MIT
#include "core/search/search_index.hpp"

#include "core/platform/file_access.hpp"
#include "core/search/search_tokenizer.hpp"
#include "core/search/sqlite_util_p.hpp"
#include "core/settings/settings_store.hpp"

#include <sqlite3.h>

#include <functional>

namespace ludra::search {
namespace fs = std::filesystem;

namespace {

// Every message is a row of message_fts (contentless: the index holds no
// text) and of messages (its text, deflated, for snippets and for taking it
// out of the index again). The title is a row of its own at place 0.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE conversations(
  conv INTEGER PRIMARY KEY,
  vendor TEXT NOT NULL,
  conv_id TEXT NOT NULL,
  title TEXT NOT NULL,
  project TEXT NOT NULL,
  project_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  saved_at INTEGER NOT NULL,
  date INTEGER NOT NULL,
  message_count INTEGER NOT NULL,
  text_bytes INTEGER NOT NULL,
  UNIQUE(vendor, conv_id));
CREATE INDEX conversations_project ON conversations(project_key);
CREATE INDEX conversations_date ON conversations(date);
CREATE TABLE tags(conv INTEGER NOT NULL, tag_key TEXT NOT NULL, tag TEXT NOT NULL,
  PRIMARY KEY(conv, tag_key)) WITHOUT ROWID;
CREATE INDEX tags_key ON tags(tag_key);
CREATE TABLE files(conv INTEGER NOT NULL, format TEXT NOT NULL, path TEXT NOT NULL,
  PRIMARY KEY(conv, format, path)) WITHOUT ROWID;
CREATE INDEX files_path ON files(path);
CREATE TABLE messages(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, body BLOB NOT NULL, code BLOB NOT NULL);
CREATE VIRTUAL TABLE message_fts USING fts5(body, code, content='', columnsize=0, tokenize='ludra');
)sql";

// A time of 0 or less counts as unknown and falls through to the next one: updated 0, created
// 1700000000 gives 1700000000. saved_at is returned unchecked, so the result can still be 0.
std::int64_t conversation_date(const IndexedConversation& c) {
    if (c.updated_at > 0) return c.updated_at;
    if (c.created_at > 0) return c.created_at;
    return c.saved_at;
}

// Works on the text of the path alone, without asking the disk: "/a/b/../c.md" becomes "/a/c.md",
// and a relative path stays relative. knows_file normalizes its argument the same way; if the two
// differed, its lookup would miss stored files.
std::string normal_path(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// Undoes the writes of a scope that is left without commit(), be it by an exception or by an early
// return. Declare it after the mutex lock, so that the rollback still runs under the lock.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at once, so a conflict with another writer shows here and
        // not after half the rows are written.
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db_, "begin");
    }
    ~Transaction() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db_, "commit");
        // Set after COMMIT has succeeded: when it fails, the exception leaves done_ false and the
        // destructor rolls back.
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

// ludra_each_key(key): hands every key to the sink the connection's search
// has put in place (searches of one connection never overlap: the mutex).
void each_key_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The user data is the address of key_sink_, not the sink itself, so the receiver can change
    // between searches without registering the function again.
    auto* slot = static_cast<const std::function<void(std::int64_t)>**>(sqlite3_user_data(ctx));
    if (*slot) (**slot)(sqlite3_value_int64(argv[0]));
}
// The keys have already gone to the sink, so the aggregate's own value is just NULL.
void each_key_final(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

}  // namespace

fs::path default_index_path() { return data_dir() / "search_index.sqlite3"; }

// A file that cannot be opened throws; one that opens but has the wrong content sets
// needs_rebuild_ instead, so the caller can still offer a rebuild. The destructor does not run
// when a constructor throws, which is why the error paths below close db_ themselves.
SearchIndex::SearchIndex(const fs::path& path, Access access, const Clock& clock)
    : path_(path), clock_(clock), read_only_(access == Access::ReadOnly) {
    std::error_code ec;
    if (!read_only_) {
        // The error code is not looked at here: without the folder, creating the file below fails
        // and throws.
        if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
        // Conversations are private: the file (and with it SQLite's journal
        // files, which take its mode) is the user's alone.
        if (!fs::exists(path, ec)) {
            if (!platform::create_private_file(path)) throw SearchError("cannot create " + path.string());
        } else {
            platform::restrict_to_owner(path);
        }
    } else if (!fs::exists(path, ec)) {
        throw SearchError("no index at " + path.string());
    }
    // Without SQLITE_OPEN_CREATE SQLite does not make a missing file itself, so the file has to
    // exist by now, with the owner-only mode given above. NOMUTEX turns off SQLite's own locking
    // of the connection; mutex_ has to serialize its use.
    const int flags = (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message, so the
        // text is copied before the handle is closed.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SearchError("cannot open " + path.string() + ": " + msg);
    }
    // A tokenizer belongs to one connection and has to be registered before message_fts is created
    // or used, as the schema names 'ludra'.
    if (!register_tokenizer(db_)) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw SearchError("SQLite without FTS5");
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // Registered as an aggregate: no scalar function, but a step and a final one. DIRECTONLY keeps
    // it out of triggers and views. SQLite holds on to &key_sink_, so this object must not move
    // while the connection is open.
    sqlite3_create_function_v2(db_, "ludra_each_key", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &key_sink_, nullptr,
                               each_key_step, each_key_final, nullptr);
    try {
        // A negative cache size counts KiB, so this is 32 MiB; the mmap size below is in bytes,
        // 256 MiB.
        exec("PRAGMA cache_size=-32768");
        exec("PRAGMA mmap_size=268435456");
        exec("PRAGMA temp_store=MEMORY");
        std::int64_t v = 0;
        bool blank = false;
        {
            Stmt version(db_, "PRAGMA user_version");
            version.step();
            v = version.int64(0);
            Stmt tables(db_, "SELECT count(*) FROM sqlite_master");
            tables.step();
            // A file of zero bytes is a valid, empty database to SQLite, which is how a file
            // created above arrives here.
            blank = tables.int64(0) == 0;
        }  // no statement may stay open across the journal change below
        // Both conditions are needed: a database with tables but version 0 belongs to something
        // else and is marked for a rebuild, not given our tables. A blank file opened read-only
        // ends up marked too.
        if (blank && v == 0 && !read_only_) {
            create_schema();
        } else if (v != kSchemaVersion) {
            needs_rebuild_ = true;
        }
        // WAL mode is stored in the file itself, so it is not set on a file that is still to be
        // rebuilt.
        if (!read_only_ && !needs_rebuild_) {
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=NORMAL");
        }
    } catch (const SearchError&) {
        needs_rebuild_ = true;  // not a database, or a damaged one
    }
    try {
        // The starting point against which check_version_locked compares later.
        data_version_ = current_version_locked();
    } catch (const SearchError&) {
        needs_rebuild_ = true;
    }
}

// Changes whenever this or another connection commits.
std::uint64_t SearchIndex::current_version_locked() {
    // SQLite's data_version does not move for this connection's own commits, so local_writes_
    // fills the low 32 bits. With data_version 3 and 2 own writes the result is 3 * 2^32 + 2 =
    // 12884901890.
    Stmt st(db_, "PRAGMA data_version");
    st.step();
    return (static_cast<std::uint64_t>(st.int64(0)) << 32) + local_writes_;
}

SearchIndex::~SearchIndex() {
    if (db_) sqlite3_close_v2(db_);
}

void SearchIndex::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        // SQLite allocated the message, so it is copied first and then given back with
        // sqlite3_free.
        sqlite3_free(err);
        throw SearchError(msg);
    }
}

void SearchIndex::create_schema() {
    // Tables and version number commit together; otherwise an interruption between them would
    // leave tables with version 0, which the constructor takes for a foreign file.
    Transaction tx(db_);
    exec(kSchema);
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    tx.commit();
}

// SQLite does not switch to or from WAL inside a transaction, so call this between writes.
void SearchIndex::set_journal(Journal journal) {
    std::lock_guard lock(mutex_);
    switch (journal) {
        case Journal::Wal:
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA synchronous=NORMAL");
            break;
        case Journal::Rollback:
            exec("PRAGMA journal_mode=DELETE");
            exec("PRAGMA synchronous=FULL");
            break;
        case Journal::None:
            // Without a journal ROLLBACK has no defined effect, so a Transaction gives no
            // protection in this mode.
            exec("PRAGMA journal_mode=OFF");
            exec("PRAGMA synchronous=OFF");
            break;
    }
}

void SearchIndex::close() {
    std::lock_guard lock(mutex_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    // The flag is what put, remove, meta, set_meta, stats and knows_file test before they use db_,
    // so it also keeps them off the null handle.
    needs_rebuild_ = true;
}

// Another process may have rebuilt the file under this connection (the
// rebuild copies a new index into it): its version is read again then.
void SearchIndex::check_version_locked() {
    // Returns before touching the flag, so that needs_rebuild_ stays true after close().
    if (!db_) return;
    try {
        const std::uint64_t version = current_version_locked();
        // No commit since the last look means that the flag still holds, and user_version need not
        // be read.
        if (version == data_version_) return;
        data_version_ = version;
        Stmt st(db_, "PRAGMA user_version");
        st.step();
        // Works both ways: a finished rebuild by another process clears the flag, an index of
        // another version sets it.
        needs_rebuild_ = st.int64(0) != kSchemaVersion;
    } catch (const SearchError&) {
        needs_rebuild_ = true;
    }
}

void SearchIndex::put(const IndexedConversation& conversation) {
    std::lock_guard lock(mutex_);
    check_version_locked();
    if (needs_rebuild_ || read_only_) throw SearchError("the index cannot be written");
    Transaction tx(db_);
    put_locked(conversation);
    touch_locked();
    tx.commit();
    // Counted after the commit, so a failed write leaves the version as it was. Storing the new
    // version next keeps the following check from taking this write for another process's.
    ++local_writes_;
    data_version_ = current_version_locked();
}

void SearchIndex::put(const std::vector<IndexedConversation>& conversations) {
    std::lock_guard lock(mutex_);
    check_version_locked();
    if (needs_rebuild_ || read_only_) throw SearchError("the index cannot be written");
    Transaction tx(db_);
    // A conversation that occurs twice in the list ends up as its later copy, since put_locked
    // replaces what is there. An exception from one of them undoes them all.
    for (const auto& c : conversations) put_locked(c);
    touch_locked();
    tx.commit();
    ++local_writes_;
    data_version_ = current_version_locked();
}

// The caller holds mutex_ and an open Transaction: the old rows go before the new ones come, and a
// failure in between must be rolled back.
void SearchIndex::put_locked(const IndexedConversation& c) {
    std::optional<std::int64_t> conv;
    {
        Stmt find(db_, "SELECT conv FROM conversations WHERE vendor=?1 AND conv_id=?2");
        find.bind(1, c.vendor).bind(2, c.conv_id);
        if (find.step()) conv = find.int64(0);
    }
    if (conv) delete_conversation_locked(*conv);

    // Title included: a title of 5 bytes and one message with 100 bytes of text and 20 of code
    // give 125.
    std::size_t text_bytes = c.title.size();
    for (const auto& m : c.messages) text_bytes += m.text.size() + m.code.size();
    {
        Stmt ins(db_,
                 "INSERT INTO conversations(conv, vendor, conv_id, title, project, project_key, created_at, updated_at,"
                 " saved_at, date, message_count, text_bytes) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        // A replaced conversation keeps its number. For a new one, NULL in the INTEGER PRIMARY KEY
        // lets SQLite choose it.
        if (conv) ins.bind(1, *conv);
        else ins.bind_null(1);
        ins.bind(2, c.vendor).bind(3, c.conv_id).bind(4, c.title).bind(5, c.project).bind(6, fold_key(c.project));
        ins.bind(7, c.created_at).bind(8, c.updated_at).bind(9, c.saved_at).bind(10, conversation_date(c));
        ins.bind(11, static_cast<std::int64_t>(c.messages.size())).bind(12, static_cast<std::int64_t>(text_bytes));
        ins.run();
    }
    // Has to be read before the messages are inserted, as each of those inserts changes the last
    // rowid.
    const std::int64_t key = conv ? *conv : sqlite3_last_insert_rowid(db_);

    Stmt msg(db_, "INSERT INTO messages(id, time, body, code) VALUES(?1,?2,?3,?4)");
    Stmt fts(db_, "INSERT INTO message_fts(rowid, body, code) VALUES(?1,?2,?3)");
    // Both tables get the same id and the same text. delete_conversation_locked relies on this: it
    // hands the stored text back to FTS5, and a different text would damage the index.
    auto add = [&](std::int64_t id, std::int64_t time, std::string_view body, std::string_view code) {
        msg.bind(1, id).bind(2, time).bind_blob(3, pack_text(body)).bind_blob(4, pack_text(code));
        msg.run();
        msg.reset();
        fts.bind(1, id).bind(2, body).bind(3, code);
        fts.run();
        fts.reset();
    };
    add(message_key(key, 0, kRoleTitle), 0, c.title, {});
    // Starts at the title's place, so the first message gets at least 1. Given places 0, 1, 1, 5
    // become 1, 2, 3, 5.
    std::int64_t place = 0;
    for (const auto& m : c.messages) {
        // Places only grow, so that every message has a key of its own.
        place = std::min(kMaxPlace, std::max<std::int64_t>(m.place, place + 1));
        // A message that claims the title's role is stored with role code 0, so that it is not
        // taken for the title row.
        add(message_key(key, place, role_code(m.role) == kRoleTitle ? 0 : role_code(m.role)), m.time, m.text, m.code);
    }
    // Of two tags with the same folded key the first spelling stays, because of OR IGNORE and the
    // key (conv, tag_key).
    Stmt tag(db_, "INSERT OR IGNORE INTO tags(conv, tag_key, tag) VALUES(?1,?2,?3)");
    for (const auto& t : c.tags) {
        const std::string k = fold_key(t);
        if (k.empty()) continue;
        tag.bind(1, key).bind(2, k).bind(3, t);
        tag.run();
        tag.reset();
    }
    Stmt file(db_, "INSERT OR IGNORE INTO files(conv, format, path) VALUES(?1,?2,?3)");
    for (const auto& [format, paths] : c.files) {
        for (const auto& p : paths) {
            file.bind(1, key).bind(2, format).bind(3, normal_path(p));
            file.run();
            file.reset();
        }
    }
}

void SearchIndex::delete_conversation_locked(std::int64_t conv) {
    // The keys of one conversation form one range, which ends just before the first key of the
    // next number.
    const std::int64_t lo = message_key(conv, 0, 0), hi = message_key(conv + 1, 0, 0) - 1;
    {
        // A contentless FTS5 table forgets a row only when told its text.
        Stmt old(db_, "SELECT id, body, code FROM messages WHERE id BETWEEN ?1 AND ?2");
        Stmt del(db_, "INSERT INTO message_fts(message_fts, rowid, body, code) VALUES('delete', ?1, ?2, ?3)");
        old.bind(1, lo).bind(2, hi);
        while (old.step()) {
            del.bind(1, old.int64(0)).bind(2, unpack_text(old.blob(1))).bind(3, unpack_text(old.blob(2)));
            del.run();
            del.reset();
        }
    }
    // The stored texts may go only now, after the loop above has read them to take the rows out of
    // message_fts.
    Stmt(db_, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2").bind(1, lo).bind(2, hi).run();
    Stmt(db_, "DELETE FROM tags WHERE conv=?1").bind(1, conv).run();
    Stmt(db_, "DELETE FROM files WHERE conv=?1").bind(1, conv).run();
    Stmt(db_, "DELETE FROM conversations WHERE conv=?1").bind(1, conv).run();
}

bool SearchIndex::remove(std::string_view vendor, std::string_view conv_id) {
    std::lock_guard lock(mutex_);
    check_version_locked();
    if (needs_rebuild_ || read_only_) throw SearchError("the index cannot be written");
    Transaction tx(db_);
    Stmt find(db_, "SELECT conv FROM conversations WHERE vendor=?1 AND conv_id=?2");
    find.bind(1, vendor).bind(2, conv_id);
    // Leaves without a commit: the Transaction rolls back, and neither the write time nor
    // local_writes_ changes.
    if (!find.step()) return false;
    delete_conversation_locked(find.int64(0));
    touch_locked();
    tx.commit();
    ++local_writes_;
    data_version_ = current_version_locked();
    return true;
}

// Runs inside the caller's transaction, so the time is stored only together with the change it
// belongs to.
void SearchIndex::touch_locked() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
    Stmt(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")
        .bind(1, std::string_view(kMetaWrittenAt))
        .bind(2, std::to_string(ms))
        .run();
}

bool SearchIndex::knows_file(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (needs_rebuild_) return false;
    Stmt st(db_, "SELECT 1 FROM files WHERE path=?1 LIMIT 1");
    st.bind(1, path.lexically_normal().string());
    return st.step();
}

IndexStats SearchIndex::stats() {
    std::lock_guard lock(mutex_);
    IndexStats s;
    if (needs_rebuild_) return s;
    // total() gives 0.0 on an empty table where sum() would give NULL. It is a floating-point
    // value, hence the reads as double below.
    Stmt st(db_, "SELECT count(*), total(message_count), total(text_bytes) FROM conversations");
    st.step();
    s.conversations = static_cast<std::size_t>(st.int64(0));
    s.messages = static_cast<std::size_t>(sqlite3_column_double(st.get(), 1));
    s.text_bytes = static_cast<std::size_t>(sqlite3_column_double(st.get(), 2));
    return s;
}

std::optional<std::string> SearchIndex::meta(std::string_view key) {
    std::lock_guard lock(mutex_);
    // The caller cannot tell an index that needs a rebuild from a key that is not there: both give
    // nullopt.
    if (needs_rebuild_) return std::nullopt;
    Stmt st(db_, "SELECT value FROM meta WHERE key=?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

void SearchIndex::set_meta(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    check_version_locked();
    if (needs_rebuild_ || read_only_) throw SearchError("the index cannot be written");
    Stmt(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").bind(1, key).bind(2, value).run();
}

void SearchIndex::optimize() {
    std::lock_guard lock(mutex_);
    // An FTS5 command: an insert into the column named like the table runs it and adds no row.
    exec("INSERT INTO message_fts(message_fts) VALUES('optimize')");
}

}  // namespace ludra::search
