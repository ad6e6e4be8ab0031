// SPDX-License-Identifier: MIT
#include "core/platform/file_access.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <cstdio>
#include <cstdlib>

namespace ludra::platform {

void create_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // Created owner-only from the start, so it is never readable by others
    // for a moment; an older folder (made 0755 before) is tightened.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    restrict_to_owner(dir);
}

bool restrict_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) == want) return true;
    return ::chmod(path.c_str(), want) == 0;
}

int open_for_writing(const std::filesystem::path& path, bool private_file, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, private_file ? 0600 : 0666);
    if (fd < 0) return -1;
    // The umask could leave more than 0600 only by being unusual (0); an
    // existing file keeps its old mode through O_CREAT: set it either way.
    if (private_file && ::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool create_private_file(const std::filesystem::path& path) {
    int fd = open_for_writing(path, true, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int open_anonymous_file(const std::filesystem::path& dir, bool private_file) {
#ifdef O_TMPFILE
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, private_file ? 0600 : 0666);
    if (fd < 0) return -1;
    if (private_file && ::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
#else
    (void)dir;
    (void)private_file;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int link_anonymous_file(int fd, const std::filesystem::path& target) {
    // linkat(fd, "", ..., AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH; the
    // descriptor's entry under /proc works for every user.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // File systems without the flag: check, then rename (a narrow window).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

bool ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // lstat: a link planted under the name would lead elsewhere.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

bool folder_writable(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

std::filesystem::path documents_dir() {
    std::string out;
    if (std::FILE* p = ::popen("xdg-user-dir DOCUMENTS 2>/dev/null", "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!out.empty() && out.front() == '/') return out;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / "Documents";
    return {};
}

std::string user_folder_tag() { return std::to_string(::geteuid()); }

}  // namespace ludra::platform
