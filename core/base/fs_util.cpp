// SPDX-License-Identifier: MIT
#include "core/base/fs_util.hpp"

#include "core/platform/file_access.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ludra {
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s;
    auto v = rng();
    for (int i = 0; i < 12; ++i) s += hex[(v >> (i * 4)) & 0xF];
    return s;
}

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
    throw std::runtime_error(what + " " + p.string() + ": " + std::strerror(err));
}

#ifndef _WIN32
// Writes all of `data` to `fd` and syncs it unless `sync` is false; closes
// `fd` and throws (naming `path`) on failure.
void write_all_or_close(int fd, const fs::path& path, std::string_view data, bool sync) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            fail("cannot write", path, e);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        fail("cannot sync", path, e);
    }
}

// The file systems and kernels that have no nameless files answer these.
bool anonymous_files_unsupported(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }

// A nameless file in `dir` holding `data`, for linking into place once it is
// whole: a crash or kill meanwhile leaves nothing behind. -1 when nameless
// files cannot be used there (the caller takes a named temporary); throws
// on write failures.
int write_anonymous(const fs::path& dir, std::string_view data, FileAccess access, bool sync) {
    int fd = platform::open_anonymous_file(dir, access == FileAccess::Private);
    if (fd < 0) {
        if (anonymous_files_unsupported(errno)) return -1;
        fail("cannot create in", dir, errno);
    }
    write_all_or_close(fd, dir, data, sync);
    return fd;
}

// Links the nameless `fd` as `target`, never replacing: 0, EEXIST when the
// name is taken, -1 when links cannot be made here; throws otherwise.
int link_or_report(int fd, const fs::path& target) {
    const int e = platform::link_anonymous_file(fd, target);
    if (e == 0 || e == EEXIST) return e;
    // No /proc, or links refused by the file system: the named road.
    if (e == ENOENT || e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EXDEV || e == EMLINK) return -1;
    fail("cannot place", target, e);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};
#endif

// Writes all of `data` to a new file at `path` (must not exist), synced
// unless `sync` is false.
void write_new_file(const fs::path& path, std::string_view data, FileAccess access = FileAccess::Shared,
                    bool sync = true) {
#ifndef _WIN32
    int fd = platform::open_for_writing(path, access == FileAccess::Private, true);
    if (fd < 0) fail("cannot create", path, errno);
    write_all_or_close(fd, path, data, sync);
    if (::close(fd) != 0) fail("cannot close", path, errno);
#else
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
#endif
}

void sync_dir(const fs::path& dir) {
#ifndef _WIN32
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

}  // namespace

void create_private_dir(const fs::path& dir) { platform::create_private_dir(dir); }

void write_file_atomic(const fs::path& target, std::string_view data, const fs::path& tmp_in, FileAccess access) {
    fs::path tmp = tmp_in.empty() ? fs::path(target.string() + "." + random_suffix() + ".tmp") : tmp_in;
    std::error_code ec;
    fs::remove(tmp, ec);
    bool have_tmp = false;
#ifndef _WIN32
    // The data is written without a name. A new file is linked straight into
    // place; an existing one is replaced through the temporary name, which
    // then exists only for the moment between link and rename.
    FdCloser anon{write_anonymous(target.parent_path(), data, access, true)};
    if (anon.fd >= 0) {
        if (tmp_in.empty() && link_or_report(anon.fd, target) == 0) {
            sync_dir(target.parent_path());
            return;
        }
        have_tmp = link_or_report(anon.fd, tmp) == 0;
    }
#endif
    if (!have_tmp) {
        try {
            write_new_file(tmp, data, access);
        } catch (...) {
            fs::remove(tmp, ec);
            throw;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        // Fallback for systems where rename cannot replace: copy over, then drop the temporary.
        std::error_code ec2;
        fs::copy_file(tmp, target, fs::copy_options::overwrite_existing, ec2);
        fs::remove(tmp, ec);
        if (ec2) throw std::runtime_error("cannot replace " + target.string() + ": " + ec2.message());
    }
    sync_dir(target.parent_path());
}

bool replace_file_unsynced(const fs::path& target, std::string_view data, const fs::path& tmp, FileAccess access) {
    std::error_code ec;
    fs::remove(tmp, ec);
    try {
        write_new_file(tmp, data, access, false);
    } catch (...) {
        fs::remove(tmp, ec);
        return false;  // the caller goes on without the file, as documented
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

bool write_file_exclusive(const fs::path& target, std::string_view data) {
    std::error_code ec;
    if (fs::exists(target, ec)) return false;
#ifndef _WIN32
    {
        FdCloser anon{write_anonymous(target.parent_path(), data, FileAccess::Shared, true)};
        if (anon.fd >= 0) {
            const int placed = link_or_report(anon.fd, target);
            if (placed == EEXIST) return false;
            if (placed == 0) {
                sync_dir(target.parent_path());
                return true;
            }
        }
    }
#endif
    // Where nameless files are missing: a hidden temporary beside the target
    // (the start-up sweep knows its name).
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + random_suffix() + ".part");
    try {
        write_new_file(tmp, data);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
#ifndef _WIN32
    // link() fails with EEXIST instead of replacing: the file appears whole or not at all.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        fs::remove(tmp, ec);
        if (e == EEXIST) return false;
        // Filesystems without hard links: fall back to an exclusive create.
        if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP) {
            write_new_file(target, data);
            return true;
        }
        fail("cannot place", target, e);
    }
    fs::remove(tmp, ec);
#else
    if (fs::exists(target, ec)) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error("cannot place " + target.string());
    }
#endif
    sync_dir(target.parent_path());
    return true;
}

bool move_file_exclusive(const fs::path& tmp, const fs::path& target) {
    std::error_code ec;
#ifndef _WIN32
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        if (e == EEXIST) return false;
        if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP) {
            if (fs::exists(target, ec)) return false;
            fs::rename(tmp, target, ec);
            if (ec) throw std::runtime_error("cannot place " + target.string() + ": " + ec.message());
            return true;
        }
        fail("cannot place", target, e);
    }
    fs::remove(tmp, ec);
#else
    if (fs::exists(target, ec)) return false;
    fs::rename(tmp, target, ec);
    if (ec) throw std::runtime_error("cannot place " + target.string() + ": " + ec.message());
#endif
    sync_dir(target.parent_path());
    return true;
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += c;
    }
    return out;
}

std::string to_native_line_endings(std::string text) {
#ifdef _WIN32
    return to_crlf(text);
#else
    const std::size_t first = text.find("\r\n");
    if (first == std::string::npos) return text;  // the usual case: nothing to copy
    std::size_t out = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[out++] = text[i];
    }
    text.resize(out);
    return text;
#endif
}

}  // namespace ludra
