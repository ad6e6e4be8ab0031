// SPDX-License-Identifier: MIT
// The crash buffer: during realtime capture every captured message goes to a
// JSON-lines file per conversation capture at once, images into a side-car
// vault stored by content hash, so that a crash loses nothing. The next start
// offers what is left (startup_recovery.hpp).
//
// Lines are appended; a capture writes the whole conversation as one batch
// whenever it changes, so while a reply streams the file would grow by the
// conversation's size every poll. Once appending a batch would take the file
// past kCompactAt times that batch, the file is replaced (temporary file,
// sync, rename) by its meta record and the new batch alone: at every moment
// the name holds either the old whole file or the new one, and what stays on
// disk is a small multiple of the conversation.
//
// Files are private: the buffer folder and vault folders are created with mode
// 0700, buffer and vault files with 0600, so no moment exists in which another
// user could read them.
#pragma once

#include "core/base/logger.hpp"
#include "core/model/message_model.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

// The edition's log functions; an empty member logs nothing.
struct BufferLogger {
    std::function<void(std::string_view, const LogContext&)> info;
    std::function<void(std::string_view, const LogContext&)> warning;
    // The process-wide logger.
    static BufferLogger process();
};

// One open buffer file.
struct BufferHandle {
    std::filesystem::path path;
    std::string conversation_id;
    bool pending = false;    // the id is a "pending-" id
    std::string started_at;  // the start text of the name, e.g. "2025-03-04T051230Z"
    std::int64_t seq = 0;    // message lines written
    std::map<std::string, std::string> hash_map;  // msg_id -> content hash of the last line outside batches
    bool closed = false;
    std::int64_t synth_index = 0;
    std::string current_title;
    std::string current_url;
    std::map<std::string, std::string> image_key_to_ref;  // quick image key -> vault file name ("" after a failure)
    std::uint64_t image_vault_bytes = 0;
    // Digest of the last batch written through write_batch (ids, hashes,
    // blocks, in order): an unchanged snapshot is not written again.
    std::string last_batch_digest;
    // Bytes this handle has put in the file (what compaction measures).
    std::uint64_t file_bytes = 0;
    // The last non-empty title and address written: what a compacted file's
    // one meta record carries (restore reads them the same way).
    std::string meta_title;
    std::string meta_url;
    int compactions = 0;
};

// One buffer file found on disk.
struct BufferInfo {
    std::filesystem::path path;
    std::string platform;
    std::string conversation_id;
    std::string started_at;
    std::int64_t mtime = 0;  // seconds since the epoch
    bool pending = false;
};

struct BufferMeta {
    std::string ts;
    std::string title;
    std::string url;
};

// What restore finds: the meta records in file order and the chosen message
// lines as records (msg_id kept; images with data_uri where the vault has them).
struct RestoredBuffer {
    std::vector<BufferMeta> meta;
    MessageList messages;
    std::size_t skipped_lines = 0;
    bool read_ok = true;
};

struct BufferOpenOptions {
    std::string title;
    std::string url;
};

// Optional parts of a message line.
struct BufferLineOptions {
    const std::vector<CodeBlock>* code_blocks = nullptr;
    const std::vector<ImageBlock>* image_blocks = nullptr;
    std::string batch_id;
    std::optional<std::int64_t> batch_index;
    std::optional<std::int64_t> batch_size;
    // Extra keys after the table's keys (recovered saves look like normal ones).
    std::string created_at;
    std::string display_role;
    bool attachment_only = false;
};

class BufferManager {
public:
    static constexpr std::uint64_t kMaxImageBytes = 8388608;           // one image
    static constexpr std::uint64_t kMaxVaultBytesPerHandle = 268435456;  // all images of a handle
    // A batch that would take the file past this many times its own size
    // replaces the file instead (with the meta record in front).
    static constexpr double kCompactAt = 2.5;

    // When enabled the folder is prepared at once.
    BufferManager(std::string platform, std::filesystem::path buffer_dir, bool enabled = false,
                  std::optional<int> auto_delete_days = std::nullopt,
                  std::optional<BufferLogger> logger = BufferLogger::process());

    const std::string& platform() const { return platform_; }
    const std::filesystem::path& buffer_dir() const { return dir_; }
    bool enabled() const { return enabled_; }
    std::optional<int> auto_delete_days() const { return days_; }
    void set_auto_delete_days(std::optional<int> days) { days_ = days; }

    // A new buffer file, or none when disabled or the file cannot be created.
    std::optional<BufferHandle> open(std::optional<std::string> conversation_id, const BufferOpenOptions& options = {});
    bool update_meta(BufferHandle* handle, std::string_view title, std::string_view url);

    using MessageLineOptions = BufferLineOptions;
    // One line, appended with a flush and a sync.
    bool write_message(BufferHandle* handle, std::optional<std::string_view> msg_id, std::string_view role,
                       std::optional<std::string_view> content, const MessageLineOptions& options = {});
    // All messages of one snapshot as one batch: one write of all its lines,
    // one flush, one sync. Messages with blank text are left out and the rest
    // numbered 0..n-1, so a written batch is complete. A batch equal to the
    // last one written by this handle is not written again. A batch that
    // would take the file past kCompactAt times its size replaces the file's
    // older batches (see above). True when the batch is on disk (now or already).
    bool write_batch(BufferHandle* handle, const MessageList& messages, std::string_view batch_id);
    // The synthetic counter back to 0 (before each batch, when the edition asks).
    static void reset_synth_index(BufferHandle* handle);

    bool rename_to_real(BufferHandle* handle, std::string_view real_id);
    bool close_only(BufferHandle* handle);
    bool close_and_delete(BufferHandle* handle);
    // The file, its vault and any temporary a compaction cut short.
    bool purge_path(const std::filesystem::path& path);

    // This platform's buffer files, oldest modification first.
    std::vector<BufferInfo> scan_orphans() const;
    RestoredBuffer restore(const std::filesystem::path& path) const;
    // Files older than the auto-delete days removed; their number.
    int auto_purge();

    // Folder creation (with the private mode) and, elsewhere, the access list.
    bool prepare_folder();

private:
    void info(std::string_view msg, const LogContext& ctx) const;
    void warn(std::string_view msg, const LogContext& ctx) const;
    std::string message_id_for(BufferHandle* handle, std::optional<std::string_view> msg_id, const std::string& role,
                               const std::string& content) const;
    std::string store_image(BufferHandle* handle, const ImageBlock& block);
    // Pieces of a message line: code and image blocks, the extra keys, the whole line.
    std::string line_blocks(BufferHandle* handle, const BufferLineOptions& options);
    static std::string line_extras(const BufferLineOptions& options);
    static void append_line(std::string& out, std::int64_t seq, const std::string& ts, const std::string& id,
                            const std::string& role, std::string_view content, const std::string& hash,
                            const std::string& blocks, const BufferLineOptions& options, const std::string& extras);
    bool append(const std::filesystem::path& path, std::string_view data, std::string* error) const;
    // The file replaced by one meta record and `batch`; false (and the file
    // as it was) when that cannot be done.
    bool compact_with(BufferHandle* handle, std::string_view batch);
    std::filesystem::path vault_dir_for(const std::filesystem::path& file) const;

    std::string platform_;
    std::filesystem::path dir_;
    bool enabled_ = false;
    std::optional<int> days_;
    std::optional<BufferLogger> logger_;
    std::string scratch_lines_, scratch_digest_;  // reused by write_batch
};

// --- helpers shared with recovery and tests -----------------------------------
// The buffer folder of an edition: <local app data>/<subdir> ("Claude_Ludra/buffer").
std::filesystem::path default_buffer_dir(std::string_view subdir);
// "buffer_<platform>_<id>_<start>.jsonl" split into its pieces; none when the
// name is not a buffer file name (of any platform when `platform` is empty).
struct BufferName {
    std::string platform, conversation_id, started_at;
};
std::optional<BufferName> parse_buffer_file_name(std::string_view file_name, std::string_view platform = {});
// "sha256:" + lower-case hex digest of the bytes.
std::string buffer_content_hash(std::string_view content);
std::string sha256_hex(std::string_view bytes);
// UTC now as "2025-03-04T05:12:30Z".
std::string utc_iso_now();
// Vault extension <-> media type.
std::string vault_extension_for_media_type(std::string_view media_type);
std::string media_type_for_vault_extension(std::string_view ext);

}  // namespace ludra
