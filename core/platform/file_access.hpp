// SPDX-License-Identifier: MIT
// Files and folders that only this user may read: the state folder, logs,
// settings, the ledger, the receiver's token. Linux: modes 0700 and 0600,
// whatever the umask. Windows: the per-user folders these live in already
// carry owner-only access lists, so the calls change nothing there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ludra::platform {

// Creates `dir` (with parents, which keep the usual modes) and restricts the
// folder itself to its owner, also when it existed before. Best effort:
// failures are ignored (the callers go on without the folder, as before).
void create_private_dir(const std::filesystem::path& dir);

// Restricts an existing file or folder to its owner. False on failure.
bool restrict_to_owner(const std::filesystem::path& path);

// Opens `path` for writing, creating it owner-only when `private_file` (a
// file that existed is truncated and restricted too), else with the usual
// mode. Flags: exclusive = fail when it exists; truncate otherwise.
// Returns a file descriptor, or -1 with errno set.
int open_for_writing(const std::filesystem::path& path, bool private_file, bool exclusive);

// Creates (or truncates) `path` as an empty owner-only file, for writers that
// open it afterwards by name. False on failure.
bool create_private_file(const std::filesystem::path& path);

// A file without a name in `dir` (Linux: O_TMPFILE), for writers that give it
// its name only once it is whole: a crash meanwhile leaves nothing behind.
// Returns a file descriptor, or -1 with errno set (EOPNOTSUPP, EISDIR or
// EINVAL where the file system or platform has no such files).
int open_anonymous_file(const std::filesystem::path& dir, bool private_file);

// Gives the file of open_anonymous_file its name `target`, never replacing
// an existing file. 0 on success, else the error number (EEXIST when the
// name is taken).
int link_anonymous_file(int fd, const std::filesystem::path& target);

// Renames `from` to `to` only when `to` does not exist, in one step where the
// file system can: 0 on success, EEXIST when `to` exists, else another errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes sure `dir` is a folder only this user can enter: created owner-only
// when missing; an existing one must be a real folder (no link) owned by this
// user, and is tightened. False when it cannot be made so: a folder another
// user created first under that name is never used.
bool ensure_private_dir(const std::filesystem::path& dir);

// Whether this process may create files in `dir` (an installed program's
// folder usually is not writable).
bool folder_writable(const std::filesystem::path& dir);

// The user's documents folder (Linux: `xdg-user-dir DOCUMENTS`, else
// ~/Documents); empty when unknown.
std::filesystem::path documents_dir();

// A short text that tells this user's files apart in a folder shared by all
// users (Linux: the numeric user id); empty where such folders are per user.
std::string user_folder_tag();

}  // namespace ludra::platform
