// SPDX-License-Identifier: MIT
#include "core/import/upload_store.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/platform/file_access.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace ludra {
namespace fs = std::filesystem;

namespace {

// Joins the pieces of a dropped archive into one file. begin() creates the file in a private
// folder and registers an Upload under a random id, append() extends it, and end() unregisters it
// and either hands over the path or deletes an incomplete file. The store's mutex guards the
// folder and the map, while each Upload has its own for the file and its counters, so a slow write
// does not hold up other uploads. Shared ownership keeps an Upload alive for an append that found
// it before end() erased it.
constexpr std::size_t kMaxNameChars = 120;
// With the 32-digit id and the underscore in front, a stored name stays within 233 bytes, under
// the usual 255-byte limit for a file name.
constexpr std::size_t kMaxNameBytes = 200;

bool is_blank_or_dot(char32_t c) { return c == '.' || c == ' ' || c == '\t' || c == 0x3000; }

// Sixteen random bytes become 32 digits, the form is_upload_id() accepts; byte 0xA7 gives "a7".
std::string new_upload_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for an upload id");
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(hex[b >> 4]);
        id.push_back(hex[b & 15]);
    }
    return id;
}

}  // namespace

std::string safe_upload_name(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::u32string kept;
    for (char32_t c : utf8_to_u32(sanitize_utf8(name))) {
        if (c < 32 || c == 0x7f) continue;
        if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') continue;
        kept.push_back(c);
    }
    std::size_t a = 0, b = kept.size();
    while (a < b && is_blank_or_dot(kept[a])) ++a;
    while (b > a && is_blank_or_dot(kept[b - 1])) --b;
    kept = kept.substr(a, std::min(b - a, kMaxNameChars));
    std::string out;
    // Whole characters are added, so the byte limit never splits a UTF-8 sequence: of 120
    // three-byte characters, 66 fit (198 bytes).
    for (char32_t c : kept) {
        std::string one;
        append_utf8(one, c);
        if (out.size() + one.size() > kMaxNameBytes) break;
        out += one;
    }
    return out.empty() ? "dropped" : out;
}

bool is_upload_id(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path default_upload_dir() {
    std::string name = "LUDRA_import_dropped";
    std::string tag = platform::user_folder_tag();
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec && !tmp.empty()) {
        fs::path candidate = tmp / (tag.empty() ? name : name + "-" + tag);
        if (platform::ensure_private_dir(candidate)) return candidate;
        log_warning("import: temporary upload folder is not private; using the state folder",
                    {{"path", candidate.string()}});
    }
    fs::path fallback = state_dir() / name;
    if (platform::ensure_private_dir(fallback)) return fallback;
    throw std::runtime_error("no private folder for dropped archives");
}

// The path and expected size are set before the record enters the map and do not change
// afterwards; received and ended are used under mu.
struct UploadStore::Upload {
    std::mutex mu;  // appends of one upload, one at a time
    fs::path path;
    std::uint64_t expected_size = 0;
    std::uint64_t received = 0;
    bool ended = false;
};

UploadStore::UploadStore(fs::path dir) : dir_(std::move(dir)) {}
UploadStore::~UploadStore() = default;

// Takes mu_, which is not recursive, so callers must not hold it; begin() therefore calls this
// before locking.
fs::path UploadStore::dir() {
    std::lock_guard lock(mu_);
    if (dir_.empty()) dir_ = default_upload_dir();
    else if (!platform::ensure_private_dir(dir_)) throw std::runtime_error("upload folder is not private");
    return dir_;
}

UploadStore::Begun UploadStore::begin(std::string_view name, std::uint64_t expected_size) {
    const fs::path folder = dir();
    auto up = std::make_shared<Upload>();
    up->expected_size = expected_size;
    std::string id = new_upload_id();
    up->path = folder / fs::u8path(id + "_" + safe_upload_name(name));
    // Creating the file before registering the id means a failure leaves no entry in the map.
    if (!platform::create_private_file(up->path))
        throw std::runtime_error("cannot create the upload file " + up->path.string());
    std::lock_guard lock(mu_);
    uploads_[id] = up;
    return {id, up->path};
}

std::shared_ptr<UploadStore::Upload> UploadStore::find(std::string_view id) const {
    if (!is_upload_id(id)) return nullptr;
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    return it == uploads_.end() ? nullptr : it->second;
}

UploadStore::ChunkResult UploadStore::append(std::string_view upload_id, std::string_view bytes) {
    ChunkResult r;
    auto up = find(upload_id);
    if (!up) return r;
    std::lock_guard lock(up->mu);
    r.received = up->received;
    if (up->ended) return r;
    // Comparing with the remaining room avoids overflow in a sum. With 10 bytes announced and 8
    // received, a 3-byte piece exceeds the 2 left.
    if (up->expected_size != 0 && bytes.size() > up->expected_size - up->received) {
        r.status = ChunkStatus::TooLarge;
        return r;
    }
    std::FILE* f = std::fopen(up->path.c_str(), "ab");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        r.status = ChunkStatus::WriteFailed;
        return r;
    }
    up->received += bytes.size();
    r.status = ChunkStatus::Appended;
    r.received = up->received;
    return r;
}

std::optional<fs::path> UploadStore::end(std::string_view upload_id) {
    std::shared_ptr<Upload> up;
    if (is_upload_id(upload_id)) {
        std::lock_guard lock(mu_);
        auto it = uploads_.find(upload_id);
        if (it != uploads_.end()) {
            up = it->second;
            uploads_.erase(it);
        }
    }
    if (!up) return std::nullopt;
    std::lock_guard lock(up->mu);  // a piece still being written finishes first
    // An append that found the upload before it was erased sees this flag once it gets the lock,
    // and writes nothing.
    up->ended = true;
    if (up->expected_size != 0 && up->expected_size != up->received) {
        std::error_code ec;
        fs::remove(up->path, ec);
        return std::nullopt;
    }
    return up->path;
}

void UploadStore::remove_stale(double max_age_seconds) {
    fs::path folder;
    try {
        folder = dir();
    } catch (const std::exception& e) {
        log_swallowed_exception("import: no upload folder to clean", {{"error", e.what()}});
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Separate from ec, which the loop condition tests, so one unreadable or undeletable entry
        // does not end the sweep.
        std::error_code e2;
        auto mtime = it->last_write_time(e2);
        if (e2) continue;
        const double age = std::chrono::duration<double>(now - mtime).count();
        if (age <= max_age_seconds) continue;
        fs::remove_all(it->path(), e2);
        if (e2) log_swallowed_exception("import: stale upload not removed", {{"path", it->path().string()}});
    }
}

// Uploads already begun keep their old path. An empty folder makes the next dir() call choose the
// default again.
void UploadStore::set_dir(fs::path dir) {
    std::lock_guard lock(mu_);
    dir_ = std::move(dir);
}

std::size_t UploadStore::open_count() const {
    std::lock_guard lock(mu_);
    return uploads_.size();
}

}  // namespace ludra
