// SPDX-License-Identifier: MIT
#include "core/search/sqlite_util_p.hpp"

#include <zstd.h>

#include <cstring>

namespace ludra::search {

void throw_sqlite(sqlite3* db, std::string_view what) {
    throw SearchError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw_sqlite(db, "prepare");
}

Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind_blob(int i, std::string_view v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}

bool Stmt::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(st_);
    throw_sqlite(db_, "step");
}

void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

std::string Stmt::text(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
}

std::string_view Stmt::blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string_view();
}

namespace {
constexpr char kRaw = 'r';
constexpr char kZstd = 's';
// Below this, compressing gains too little to pay for itself.
constexpr std::size_t kMinCompress = 200;
// zstd's fastest regular level: compressing is a large part of a put and of
// the rebuild, and the kept text is a small part of the file either way
// (deflate at its fastest level took a third of the rebuild's CPU time).
constexpr int kLevel = 1;

// One context each per thread: setting one up costs more than compressing
// a message of a few kilobytes.
struct Contexts {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ~Contexts() {
        ZSTD_freeCCtx(c);
        ZSTD_freeDCtx(d);
    }
};
Contexts& contexts() {
    thread_local Contexts ctx;
    return ctx;
}
}  // namespace

std::string pack_text(std::string_view text) {
    std::string out;
    if (text.size() >= kMinCompress && contexts().c) {
        out.resize(1 + ZSTD_compressBound(text.size()));
        out[0] = kZstd;
        const std::size_t n = ZSTD_compressCCtx(contexts().c, out.data() + 1, out.size() - 1, text.data(), text.size(), kLevel);
        if (!ZSTD_isError(n) && n < text.size()) {
            out.resize(1 + n);
            return out;
        }
        out.clear();
    }
    out.reserve(text.size() + 1);
    out += kRaw;
    out.append(text);
    return out;
}

std::string unpack_text(std::string_view blob) {
    if (blob.empty()) return {};
    if (blob[0] == kRaw) return std::string(blob.substr(1));
    if (blob[0] != kZstd || !contexts().d) return {};
    const unsigned long long size = ZSTD_getFrameContentSize(blob.data() + 1, blob.size() - 1);
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 31)) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompressDCtx(contexts().d, out.data(), out.size(), blob.data() + 1, blob.size() - 1);
    if (ZSTD_isError(n)) return {};
    out.resize(n);
    return out;
}

int role_code(std::string_view role) {
    if (role == "user") return 1;
    if (role == "assistant") return 2;
    if (role == "system") return 3;
    if (role == "tool") return 4;
    if (role == "participant") return 5;
    if (role == "title") return kRoleTitle;
    return 0;
}

std::string role_name(int code) {
    static const char* const kNames[] = {"other", "user", "assistant", "system", "tool", "participant", "other", "title"};
    return kNames[code & 7];
}

}  // namespace ludra::search
