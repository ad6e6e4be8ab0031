// SPDX-License-Identifier: MIT
#include "core/platform/file_writing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ludra::platform {

// POSIX calls whose failures come back as errno values, so a caller can write and sync, close, add
// the name, then sync the folder.
int write_all(int fd, std::string_view data, bool sync) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked: with 10 left and 4 taken, the next round sends
        // the last 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) return errno;
    return 0;
}

int close_written_file(int fd) { return ::close(fd) == 0 ? 0 : errno; }

void sync_directory(const std::filesystem::path& dir) {
    // An empty path, the parent of a bare file name, means the current folder.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int link_no_replace(const std::filesystem::path& existing, const std::filesystem::path& target) {
    // link() fails with EEXIST instead of replacing.
    return ::link(existing.c_str(), target.c_str()) == 0 ? 0 : errno;
}

bool links_unsupported(int error) { return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP; }

bool anonymous_files_unsupported(int error) {
    // Kernels without O_TMPFILE see its O_DIRECTORY bit and answer EISDIR.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace ludra::platform
