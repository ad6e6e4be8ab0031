// SPDX-License-Identifier: MIT
#include "core/base/fs_util.hpp"

#include "core/platform/file_access.hpp"
#include "core/platform/file_writing.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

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

// Writes all of `data` to `fd` and syncs it unless `sync` is false; closes
// `fd` and throws (naming `path`) on failure.
void write_all_or_close(int fd, const fs::path& path, std::string_view data, bool sync) {
    if (const int e = platform::write_all(fd, data, sync)) {
        platform::close_written_file(fd);
        fail(sync ? "cannot write or sync" : "cannot write", path, e);
    }
}

// A nameless file in `dir` holding `data`, for linking into place once it is
// whole: a crash or kill meanwhile leaves nothing behind. -1 when nameless
// files cannot be used there (the caller takes a named temporary); throws
// on write failures.
int write_anonymous(const fs::path& dir, std::string_view data, FileAccess access, bool sync) {
    int fd = platform::open_anonymous_file(dir, access == FileAccess::Private);
    if (fd < 0) {
        if (platform::anonymous_files_unsupported(errno)) return -1;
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
    if (e == ENOENT || e == EXDEV || e == EMLINK || platform::links_unsupported(e)) return -1;
    fail("cannot place", target, e);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) platform::close_written_file(fd);
    }
};

// Writes all of `data` to a new file at `path` (must not exist), synced
// unless `sync` is false.
void write_new_file(const fs::path& path, std::string_view data, FileAccess access = FileAccess::Shared,
                    bool sync = true) {
    int fd = platform::open_for_writing(path, access == FileAccess::Private, true);
    if (fd < 0) fail("cannot create", path, errno);
    write_all_or_close(fd, path, data, sync);
    if (const int e = platform::close_written_file(fd)) fail("cannot close", path, e);
}

void sync_dir(const fs::path& dir) { platform::sync_directory(dir); }

}  // namespace

void create_private_dir(const fs::path& dir) { platform::create_private_dir(dir); }

void write_file_atomic(const fs::path& target, std::string_view data, const fs::path& tmp_in, FileAccess access) {
    fs::path tmp = tmp_in.empty() ? fs::path(target.string() + "." + random_suffix() + ".tmp") : tmp_in;
    std::error_code ec;
    fs::remove(tmp, ec);
    bool have_tmp = false;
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
    // Where nameless files are missing: a hidden temporary beside the target
    // (the start-up sweep knows its name).
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + random_suffix() + ".part");
    try {
        write_new_file(tmp, data);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    // A second name never replaces: the file appears whole or not at all.
    if (const int e = platform::link_no_replace(tmp, target)) {
        fs::remove(tmp, ec);
        if (e == EEXIST) return false;
        // File systems without links: an exclusive create instead.
        if (platform::links_unsupported(e)) {
            write_new_file(target, data);
            return true;
        }
        fail("cannot place", target, e);
    }
    fs::remove(tmp, ec);
    sync_dir(target.parent_path());
    return true;
}

bool move_file_exclusive(const fs::path& tmp, const fs::path& target) {
    std::error_code ec;
    if (const int e = platform::link_no_replace(tmp, target)) {
        if (e == EEXIST) return false;
        if (platform::links_unsupported(e)) {
            if (fs::exists(target, ec)) return false;
            fs::rename(tmp, target, ec);
            if (ec) throw std::runtime_error("cannot place " + target.string() + ": " + ec.message());
            return true;
        }
        fail("cannot place", target, e);
    }
    fs::remove(tmp, ec);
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
    if constexpr (kNativeLineEnding == "\r\n") return to_crlf(text);
    const std::size_t first = text.find("\r\n");
    if (first == std::string::npos) return text;  // the usual case: nothing to copy
    std::size_t out = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[out++] = text[i];
    }
    text.resize(out);
    return text;
}

}  // namespace ludra
