// SPDX-License-Identifier: MIT
// The few file-system calls the safe file writers need beyond the standard
// library: whole writes with a sync, folder syncs and names added without
// replacing. Error results are error numbers (0: success).
#pragma once

#include <filesystem>
#include <string_view>

namespace ludra::platform {

// The line ending of text files on this platform.
#ifdef _WIN32
inline constexpr std::string_view kTextLineEnding = "\r\n";
#else
inline constexpr std::string_view kTextLineEnding = "\n";
#endif

// Writes all of `data` to the open file `fd`, then flushes it to the disk
// when `sync`. `fd` stays open. 0, or the error number of the failure.
int write_all(int fd, std::string_view data, bool sync);

// Closes a file written with write_all: 0, or the error number (the data may
// not have reached the disk).
int close_written_file(int fd);

// Flushes the entries of folder `dir` to the disk, so that a name just
// added survives a power cut. Best effort.
void sync_directory(const std::filesystem::path& dir);

// Gives the file `existing` the further name `target`, never replacing: 0,
// EEXIST when the name is taken, else another error number.
int link_no_replace(const std::filesystem::path& existing, const std::filesystem::path& target);

// Whether a link_no_replace error says that this file system has no such
// names (the caller then takes another road).
bool links_unsupported(int error);

// Whether an open_anonymous_file error says that nameless files cannot be
// made here (the caller then writes a named temporary).
bool anonymous_files_unsupported(int error);

}  // namespace ludra::platform
