// SPDX-License-Identifier: MIT
// POSIX implementation. A Windows build sets the folder's access list instead
// of the modes (icacls or the security API) and keeps the rest.
#include "core/recovery/buffer_files_p.hpp"

#include "core/platform/file_access.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ludra::buffer_files {
namespace fs = std::filesystem;

// Gives the crash buffer its POSIX file steps: private folders, exclusive creation, synced
// appends, renames and random name parts. Failures come back as values and not as exceptions: an
// errno number, or false with a text for the caller to log. Files are created with O_EXCL, so two
// writers can't end up sharing one name, and a shared write loop carries the data of new files and
// appends alike. Data counts as stored once it is both written and synced.
bool make_private_dir(const fs::path& dir, std::string* error, bool* mode_failed) {
    std::error_code ec;
    // The error code is dropped on purpose: when a parent is missing, the mkdir below fails and
    // its errno gives the reason.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // Saved at once, because the stat and chmod calls below may overwrite errno.
    int e = errno;
    struct stat st {};
    // An existing folder counts as success, but a plain file of that name does not: the caller
    // then gets the text for EEXIST.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder made by an older build or by hand: private from now on.
        if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0 && mode_failed) *mode_failed = true;
        return true;
    }
    if (error) *error = std::strerror(e);
    return false;
}

namespace {
bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // One write may take fewer bytes than asked, so the loop moves on by what was taken: 10
        // bytes with 4 taken leaves 6 for the next round.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal before any byte was written is no failure, so the same piece is tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

int create_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int write_private_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int result = 0;
    if (!write_all(fd, data) || ::fsync(fd) != 0) result = errno ? errno : EIO;
    if (::close(fd) != 0 && result == 0) result = errno;
    // A half-written file must not stay under its final name, where a later existence check would
    // take it for complete.
    if (result != 0) ::unlink(path.c_str());
    return result;
}

bool append_synced(const fs::path& path, std::string_view data, std::string* error) {
    // No O_CREAT: a file removed meanwhile is an error, not a fresh file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, data) && ::fdatasync(fd) == 0;
    // Kept before close, which may change errno; close's own error counts only if all went well
    // until then.
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok && error) *error = std::strerror(e ? e : EIO);
    return ok;
}

int rename_no_replace(const fs::path& from, const fs::path& to) { return platform::rename_no_replace(from, to); }

std::optional<std::int64_t> mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

std::string random_hex(std::size_t digits) {
    static const char* hex = "0123456789abcdef";
    // Rounded up for odd counts: 5 digits take 3 bytes, which give 6 digits, and the resize at the
    // end cuts them to 5.
    std::string bytes((digits + 1) / 2, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    }
    std::string out;
    out.reserve(digits);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    out.resize(digits);
    return out;
}

}  // namespace ludra::buffer_files
