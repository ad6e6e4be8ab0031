// SPDX-License-Identifier: MIT
// A prepared statement that finalizes itself, and the compressed text blobs
// the index keeps for snippets and for taking messages out of FTS5.
#pragma once

#include "core/search/search_index.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <string_view>

namespace ludra::search {

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, std::string_view v);  // text
    Stmt& bind_blob(int i, std::string_view v);
    Stmt& bind_null(int i);
    // True while there is a row; throws on errors.
    bool step();
    void run() {
        while (step()) {
        }
    }
    void reset();
    std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
    std::string text(int col) const;
    std::string_view blob(int col) const;
    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    sqlite3_stmt* get() { return st_; }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// What a search needs of every conversation, read once per change of the file.
struct SearchIndex::ConversationFacts {
    std::uint64_t version = 0;
    bool valid = false;
    struct Facts {
        int message_count = 0;
        std::int64_t date = 0;
    };
    std::unordered_map<std::int64_t, Facts> by_conv;
    double average_messages = 1;
};

[[noreturn]] void throw_sqlite(sqlite3* db, std::string_view what);

// Text as kept in the messages table: short texts as they are, longer ones
// deflated.
std::string pack_text(std::string_view text);
std::string unpack_text(std::string_view blob);

// Message keys: the conversation, the place and the role in one rowid, so
// that a search groups its hits by conversation and filters roles without
// reading any table.
inline constexpr int kPlaceBits = 21;
inline constexpr int kRoleBits = 3;
inline constexpr std::int64_t kMaxPlace = (std::int64_t{1} << kPlaceBits) - 1;
inline constexpr int kRoleTitle = 7;
int role_code(std::string_view role);
std::string role_name(int code);
inline std::int64_t message_key(std::int64_t conv, std::int64_t place, int role) {
    return (conv << (kPlaceBits + kRoleBits)) | (place << kRoleBits) | role;
}
inline std::int64_t conv_of(std::int64_t key) { return key >> (kPlaceBits + kRoleBits); }
inline int place_of(std::int64_t key) { return static_cast<int>((key >> kRoleBits) & kMaxPlace); }
inline int role_of(std::int64_t key) { return static_cast<int>(key & 7); }

}  // namespace ludra::search
