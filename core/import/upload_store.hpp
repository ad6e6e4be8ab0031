// SPDX-License-Identifier: MIT
// Archives dropped onto the import page. The browser gives the page a dropped
// file's contents but not its path, and an archive can exceed the receiver's
// body limit, so the page sends it in pieces that are joined here into a file
// of a private temporary folder. Safe for concurrent requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

// Bytes per piece: half the receiver's body limit.
inline constexpr std::uint64_t kUploadChunkSize = 8388608;
// Files older than this are removed when the import starts.
inline constexpr double kStaleUploadSeconds = 86400;

// The dropped file's name as stored: its last path segment without the
// characters <>:"|?* and control characters, without dots and blanks at
// either end, at most 120 characters (and 200 bytes, so that the id prefix
// still fits a file name); "dropped" when nothing is left.
std::string safe_upload_name(std::string_view name);

// 32 lower-case hexadecimal digits.
bool is_upload_id(std::string_view id);

// The per-user folder of dropped archives: "LUDRA_import_dropped" (tagged with
// the user where the temporary folder is shared) in the temporary folder, or
// in the state folder when the temporary one cannot be made private. Throws
// std::runtime_error when neither can.
std::filesystem::path default_upload_dir();

class UploadStore {
public:
    // `dir` empty: default_upload_dir(), decided at the first upload.
    explicit UploadStore(std::filesystem::path dir = {});
    ~UploadStore();

    struct Begun {
        std::string upload_id;
        std::filesystem::path path;
    };
    // Creates the empty target file. `expected_size` 0: unknown. Throws on
    // file-system failures.
    Begun begin(std::string_view name, std::uint64_t expected_size);

    enum class ChunkStatus { Appended, NotFound, TooLarge, WriteFailed };
    struct ChunkResult {
        ChunkStatus status = ChunkStatus::NotFound;
        std::uint64_t received = 0;
    };
    // Appends to the file. A piece that would carry it past the announced
    // size is refused and nothing of it is written.
    ChunkResult append(std::string_view upload_id, std::string_view bytes);

    // Forgets the upload. Its path when complete (all announced bytes, or any
    // count when none was announced); none for an unknown id, and an
    // incomplete file is deleted.
    std::optional<std::filesystem::path> end(std::string_view upload_id);

    // Deletes every entry of the folder older than `max_age_seconds`, folders
    // with their contents. Failures are skipped.
    void remove_stale(double max_age_seconds = kStaleUploadSeconds);

    std::size_t open_count() const;
    // Uses `dir` from now on (tests).
    void set_dir(std::filesystem::path dir);
    // The folder (deciding it when needed); throws like default_upload_dir().
    std::filesystem::path dir();

private:
    struct Upload;
    mutable std::mutex mu_;
    std::filesystem::path dir_;
    std::map<std::string, std::shared_ptr<Upload>, std::less<>> uploads_;
    std::shared_ptr<Upload> find(std::string_view id) const;
};

}  // namespace ludra
