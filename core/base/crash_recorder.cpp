// SPDX-License-Identifier: MIT
#include "core/base/crash_recorder.hpp"

#include "core/platform/file_access.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#ifndef _WIN32
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ludra {

int fault_log_fd();

namespace {
namespace fs = std::filesystem;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_crash{false};
char g_crash_dir[4096];  // prepared outside the signal handler
long g_utc_offset = 0;   // seconds east of UTC, taken at install time

// Civil date from days since 1970-01-01 (pure arithmetic: safe in a signal handler).
void civil_from_days(long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

void write_crash_file(const std::string& text) {
    try {
        auto dir = log_dir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        auto path = dir / ("crash_" + format_local_time("%Y%m%d_%H%M%S") + ".log");
        // Owner-only like the other logs; created before the stream opens it.
        platform::create_private_file(path);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << hide_home_path(text);
    } catch (...) {
        // crash reporting is best effort: it must never raise while the program fails
    }
}

void terminate_handler() {
    if (g_in_crash.exchange(true)) std::abort();
    record_crash(std::current_exception());
    std::abort();
}

#ifndef _WIN32
void write_fd(int fd, const char* s) {
    if (fd < 0) return;
    auto n = ::write(fd, s, std::strlen(s));
    (void)n;
}

void signal_handler(int sig) {
    // Only async-signal-safe calls below.
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : sig == SIGBUS ? "SIGBUS"
                     : sig == SIGFPE ? "SIGFPE" : sig == SIGILL ? "SIGILL" : "signal";
    void* frames[128];
    int n = ::backtrace(frames, 128);
    int fd = fault_log_fd();
    write_fd(fd, "Fatal signal ");
    write_fd(fd, name);
    write_fd(fd, "\nCurrent thread stack (most recent call first):\n");
    if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
    if (!g_in_crash.exchange(true) && g_crash_dir[0]) {
        // crash_<local time>.log; the time is computed by hand (strftime is not signal-safe).
        char path[4200];
        long t = static_cast<long>(std::time(nullptr)) + g_utc_offset;
        long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
        long secs = t - days * 86400;
        int y;
        unsigned mo, d;
        civil_from_days(days, y, mo, d);
        std::snprintf(path, sizeof path, "%s/crash_%04d%02u%02u_%02ld%02ld%02ld.log", g_crash_dir, y, mo, d,
                      secs / 3600, (secs / 60) % 60, secs % 60);
        int cfd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (cfd >= 0) {
            write_fd(cfd, "Fatal signal ");
            write_fd(cfd, name);
            write_fd(cfd, "\n");
            ::backtrace_symbols_fd(frames, n, cfd);
            ::close(cfd);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

}  // namespace

std::string current_stack_trace() {
#ifndef _WIN32
    void* frames[128];
    int n = ::backtrace(frames, 128);
    char** syms = ::backtrace_symbols(frames, n);
    std::string out = "Stack (most recent call first):";
    for (int i = 0; i < n; ++i) {
        out += "\n  ";
        out += syms ? syms[i] : "?";
    }
    std::free(syms);
    return out;
#else
    return "Stack trace unavailable";
#endif
}

void record_crash(std::exception_ptr ep) {
    try {
        auto [type, what] = describe_exception(ep);
        if (!ep) type = "Unknown";
        std::string trace = type + ": " + what + "\n" + current_stack_trace();
        log_error("Unhandled exception (application crash)",
                  {{"type", type}, {"value", utf8_prefix(what, 2000)}, {"traceback", utf8_prefix(trace, 4000)}},
                  false);
        write_crash_file(trace);
    } catch (...) {
        // crash reporting is best effort: it must never raise while the program fails
    }
}

void install_crash_handler() {
    if (g_installed.exchange(true)) return;
    try {
        auto dir = log_dir().string();
        std::strncpy(g_crash_dir, dir.c_str(), sizeof g_crash_dir - 1);
    } catch (...) {
        // crash reporting is best effort: it must never raise while the program fails
    }
    {
        std::time_t now = std::time(nullptr);
        std::tm local{};
#ifndef _WIN32
        localtime_r(&now, &local);
        g_utc_offset = local.tm_gmtoff;
#endif
    }
    std::set_terminate(terminate_handler);
#ifndef _WIN32
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
#endif
}

}  // namespace ludra
