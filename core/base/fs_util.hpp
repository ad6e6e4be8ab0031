// SPDX-License-Identifier: MIT
// Whole-file reads and crash-safe writes.
#pragma once

#include "core/platform/file_writing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

std::optional<std::string> read_file(const std::filesystem::path& path);

// Who may read a file the program writes: Shared files (saved conversations)
// follow the umask; Private ones (token, settings, ledger, logs) are the
// user's alone whatever the umask.
enum class FileAccess { Shared, Private };

// Creates a folder (with parents) that only this user may enter; an existing
// one is tightened. Best effort.
void create_private_dir(const std::filesystem::path& dir);

// Writes `data` to `tmp` (flushed and synced), then renames it over `target`.
// A reader sees the old or the new file, never a torn one. Throws
// std::runtime_error with a readable message on failure; the temporary file is
// removed on failure.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       const std::filesystem::path& tmp = {}, FileAccess access = FileAccess::Shared);

// Like write_file_atomic, without the flush to disk (for files rewritten
// often whose wholeness matters, not their durability). False on failure;
// the temporary file is removed then.
bool replace_file_unsynced(const std::filesystem::path& target, std::string_view data,
                           const std::filesystem::path& tmp, FileAccess access);

// Creates `target` exclusively (never replacing an existing file) with the full
// contents. The data goes to a temporary name in the same folder first and is
// linked into place, so a crash leaves no half-written file under `target`.
// Returns false when `target` already exists; throws on other failures.
bool write_file_exclusive(const std::filesystem::path& target, std::string_view data);

// Moves the finished file `tmp` to `target` without ever replacing an existing
// file: false (and `tmp` left in place) when `target` exists.
bool move_file_exclusive(const std::filesystem::path& tmp, const std::filesystem::path& target);

// LF -> CR LF (lone LFs only).
std::string to_crlf(std::string_view text);

// The line ending of text files on this platform: CR LF on Windows, LF elsewhere.
inline constexpr std::string_view kNativeLineEnding = platform::kTextLineEnding;

// Text with every line ending (LF or CR LF) in the platform's form.
std::string to_native_line_endings(std::string text);

}  // namespace ludra
