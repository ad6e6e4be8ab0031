// SPDX-License-Identifier: MIT
#include "core/search/sqlite_util_p.hpp"

#include <zlib.h>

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
constexpr char kDeflated = 'z';
// Below this, deflating gains too little to pay for itself.
constexpr std::size_t kMinDeflate = 200;
}  // namespace

std::string pack_text(std::string_view text) {
    std::string out;
    if (text.size() >= kMinDeflate) {
        uLongf bound = compressBound(static_cast<uLong>(text.size()));
        out.resize(5 + bound);
        out[0] = kDeflated;
        const auto n = static_cast<std::uint32_t>(text.size());
        std::memcpy(out.data() + 1, &n, 4);
        if (compress2(reinterpret_cast<Bytef*>(out.data() + 5), &bound, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), 6) == Z_OK &&
            bound < text.size()) {
            out.resize(5 + bound);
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
    if (blob[0] != kDeflated || blob.size() < 5) return {};
    std::uint32_t n = 0;
    std::memcpy(&n, blob.data() + 1, 4);
    std::string out(n, '\0');
    uLongf len = n;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(blob.data() + 5),
                   static_cast<uLong>(blob.size() - 5)) != Z_OK)
        return {};
    out.resize(len);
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
