// SPDX-License-Identifier: MIT
#include "core/crash_recorder.hpp"

#include "core/logger.hpp"
#include "core/text_util.hpp"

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

// Records fatal failures on two paths: a terminate handler that logs an uncaught exception and
// writes a crash file, and, outside Windows, a signal handler that writes stack frames through
// file descriptors. Both share g_in_crash, so the SIGABRT raised at the end of the terminate path
// still reaches the fault log but starts no second crash file. install_crash_handler prepares the
// folder path that the signal handler later reads.
int fault_log_fd();

namespace {
namespace fs = std::filesystem;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_crash{false};
char g_crash_dir[4096];  // prepared outside the signal handler

void write_crash_file(const std::string& text) {
    try {
        auto dir = log_dir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        auto path = dir / ("crash_" + format_local_time("%Y%m%d_%H%M%S") + ".log");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << hide_home_path(text);
    } catch (...) {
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
    // An empty g_crash_dir means the folder could not be prepared; the stack then goes to the
    // fault log alone.
    if (!g_in_crash.exchange(true) && g_crash_dir[0]) {
        // crash_<epoch>.log: strftime is not signal-safe, so the name carries seconds since the epoch.
        char path[4200];
        std::time_t now = std::time(nullptr);
        std::snprintf(path, sizeof path, "%s/crash_%lld.log", g_crash_dir, static_cast<long long>(now));
        int cfd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (cfd >= 0) {
            write_fd(cfd, "Fatal signal ");
            write_fd(cfd, name);
            write_fd(cfd, "\n");
            ::backtrace_symbols_fd(frames, n, cfd);
            ::close(cfd);
        }
    }
    // The signal is blocked while its handler runs, so the raise takes effect on return and the
    // process still ends by the original signal.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

}  // namespace

std::string current_stack_trace() {
#ifndef _WIN32
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // The names come as one allocated block, so a single free releases them all. If that
    // allocation fails, frames show as "?" and free accepts the null pointer.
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
        // The log entry gets shortened text, with limits of 2000 and 4000, while the crash file
        // below receives the whole trace.
        log_error("Unhandled exception (application crash)",
                  {{"type", type}, {"value", utf8_prefix(what, 2000)}, {"traceback", utf8_prefix(trace, 4000)}},
                  false);
        write_crash_file(trace);
    } catch (...) {
    }
}

void install_crash_handler() {
    if (g_installed.exchange(true)) return;
    try {
        auto dir = log_dir().string();
        // Copies at most 4095 bytes. The array has static storage and starts zeroed, so its last
        // byte remains the terminator.
        std::strncpy(g_crash_dir, dir.c_str(), sizeof g_crash_dir - 1);
    } catch (...) {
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
