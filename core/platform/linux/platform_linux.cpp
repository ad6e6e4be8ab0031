// SPDX-License-Identifier: MIT
// Linux implementation of the platform layer.
#include "core/platform/platform.hpp"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace ludra::platform {
namespace fs = std::filesystem;

namespace {
// Answers the operating-system questions of platform.hpp with libc calls, environment variables
// and reads of /proc. The lock descriptor here is state shared by acquire_single_instance, which
// fills it, and release_single_instance, which resets it to -1 for "no lock held". The folder
// functions build on one another: env feeds home_dir, which backs config_home and
// local_app_data_dir, and from these come the browser and fallback folders.
int g_lock_fd = -1;

// An empty variable counts as unset, so HOME="" falls through to the caller's next choice instead
// of giving an empty path.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}
}  // namespace

bool acquire_single_instance(const std::string&, const fs::path& path) {
    // A second open would get its own open file description, and flock would then refuse it
    // because of our own first lock; hence the early answer.
    if (g_lock_fd >= 0) return true;
    // O_CLOEXEC matters for the lock: a program we start would otherwise inherit the descriptor
    // and keep the lock held after this process has ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open lock file " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        // Only EWOULDBLOCK means that another holder exists; other errors say nothing about
        // instances and are thrown.
        if (e == EWOULDBLOCK) return false;
        throw std::runtime_error("cannot lock " + path.string());
    }
    // The lock lives as long as the descriptor, i.e. the process.
    g_lock_fd = fd;
    return true;
}

void release_single_instance() {
    if (g_lock_fd >= 0) {
        ::flock(g_lock_fd, LOCK_UN);
        ::close(g_lock_fd);
        // Makes a second release harmless and lets a later acquire take the lock again. The lock
        // file itself stays on disk.
        g_lock_fd = -1;
    }
}

bool has_display() {
    // rfind(..., 0) == 0 is a prefix test, so a platform name followed by options, such as
    // "offscreen:...", matches too. This check wins even when DISPLAY is set.
    if (auto p = env("QT_QPA_PLATFORM"); p && (p->rfind("offscreen", 0) == 0 || p->rfind("minimal", 0) == 0))
        return false;
    return env("DISPLAY") || env("WAYLAND_DISPLAY");
}

std::optional<bool> native_message_box(const std::string&, const std::string&, const std::string&) {
    return std::nullopt;
}

void set_env_var(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env_var(const std::string& name) { ::unsetenv(name.c_str()); }

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::tm utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

void set_current_thread_name(const char* name) {
    // Linux allows 16 bytes including the final zero and rejects a longer name outright, so it is
    // cut here: "background-worker" becomes "background-work". The zero fill supplies the
    // terminator.
    char buf[16] = {};
    std::size_t n = 0;
    for (; name[n] && n < sizeof buf - 1; ++n) buf[n] = name[n];
    pthread_setname_np(pthread_self(), buf);
}

ThreadCpuClock ThreadCpuClock::of_current_thread() {
    ThreadCpuClock c;
    clockid_t id;
    // On failure known_ stays false, and seconds() then reports 0 instead of reading some other
    // clock.
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
        c.id_ = id;
        c.known_ = true;
    }
    return c;
}

double ThreadCpuClock::seconds() const {
    timespec ts{};
    if (!known_ || clock_gettime(static_cast<clockid_t>(id_), &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

fs::path home_dir() {
    if (auto v = env("HOME")) return *v;
    return fs::path(".");
}

fs::path local_app_data_dir() {
    // Checked on Linux as well, ahead of the XDG variable, so setting it moves the data folder.
    if (auto v = env("LOCALAPPDATA")) return *v;
    if (auto v = env("XDG_DATA_HOME")) return *v;
    if (auto v = env("HOME")) return fs::path(*v) / ".local" / "share";
    // Reached only with HOME unset or empty, so this yields "." without ".local/share".
    return home_dir();
}

fs::path fallback_data_dir(const std::string& tool_id) { return local_app_data_dir() / tool_id; }

namespace {
fs::path config_home() {
    if (auto v = env("XDG_CONFIG_HOME")) return *v;
    return home_dir() / ".config";
}
}  // namespace

std::vector<fs::path> user_browser_data_dirs() {
    const fs::path home = home_dir();
    const std::vector<fs::path> candidates = {
        config_home() / "google-chrome",
        config_home() / "chromium",
        home / ".var" / "app" / "com.google.Chrome" / "config" / "google-chrome",
        home / ".var" / "app" / "org.chromium.Chromium" / "config" / "chromium",
        home / "snap" / "chromium" / "common" / "chromium",
    };
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::is_directory(c, ec)) out.push_back(c);
    return out;
}

std::optional<fs::path> default_browser_data_dir(const std::string& executable) {
    const std::string name = fs::path(executable).filename().string();
    // Only the file name counts: "/opt/google/chrome/chrome" matches as "chrome", and
    // "google-chrome-stable" matches by its prefix.
    if (name == "chrome" || name.rfind("google-chrome", 0) == 0) return config_home() / "google-chrome";
    if (name == "chromium" || name == "chromium-browser") return config_home() / "chromium";
    return std::nullopt;
}

void enable_dpi_awareness() {}
void set_app_user_model_id(const std::string&) {}

bool process_alive(long pid) {
    // To kill, zero and negative numbers mean process groups, not a single process, so they must
    // not get through.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but
    // belongs to someone we may not signal, so it counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
    // A process that has ended but was not yet reaped by its parent is a zombie: gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // kill has already found the process, so an unreadable or odd stat line leaves the answer at
    // alive.
    if (!std::getline(stat, line)) return true;
    // The second field is the program name in parentheses, which may itself hold spaces and ")".
    // Searching from the end copes with that: in "42 (a) b) S 1" the last ")" is the one before
    // the state, and the state letter stands two characters on.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto name = e.path().filename().string();
        // Processes are the all-digit entries of /proc; this also keeps std::stol from seeing text
        // such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo info;
        info.pid = std::stol(name);
        // A process may end after it was listed. The reads then give nothing, and the entry stays
        // with its pid but an empty argv or name.
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::string cur;
        for (char c : raw) {
            // Each argument ends with a zero byte, so empty ones are kept: "a\0\0b\0" gives "a",
            // "" and "b".
            if (c == '\0') {
                info.argv.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // Catches a last argument without its zero byte, as when a process has rewritten its
        // command line.
        if (!cur.empty()) info.argv.push_back(cur);
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, info.name);
        out.push_back(std::move(info));
    }
    return out;
}

fs::path executable_path() {
    std::error_code ec;
    // An unreadable link gives an empty path, so callers have to check for that.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

long current_pid() { return static_cast<long>(::getpid()); }

std::string platform_description() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace ludra::platform
