// SPDX-License-Identifier: MIT
// File steps of the crash buffer: private folders and files, appends that
// reach the disk, modification times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ludra::buffer_files {

// Creates `dir` (mode 0700; parents with the usual mode) or tightens an
// existing one to 0700 (`mode_failed` set when that fails). False with
// `error` set when the folder cannot be made.
bool make_private_dir(const std::filesystem::path& dir, std::string* error, bool* mode_failed = nullptr);
// Creates an empty file (mode 0600) that must not exist yet. Answers 0, or the
// errno value (EEXIST when it exists).
int create_private_file(const std::filesystem::path& path);
// Creates `path` (mode 0600, must not exist) with `data`, synced. Answers 0 or
// the errno value.
int write_private_file(const std::filesystem::path& path, std::string_view data);
// Appends `data` in one write, then syncs and closes. False with `error` set.
bool append_synced(const std::filesystem::path& path, std::string_view data, std::string* error);
// Renames without replacing an existing file. Answers 0 or the errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Modification time in seconds since the epoch.
std::optional<std::int64_t> mtime_seconds(const std::filesystem::path& path);
// Random lower-case hexadecimal digits from the system's cryptographic source.
std::string random_hex(std::size_t digits);

}  // namespace ludra::buffer_files
