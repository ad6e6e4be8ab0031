// SPDX-License-Identifier: MIT
// Linux side of faults.hpp, memory.hpp and socket.hpp.
#include "core/platform/faults.hpp"
#include "core/platform/memory.hpp"
#include "core/platform/socket.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ludra::platform {
namespace {

// Records fatal signals and supplies stack traces, large-page hints and socket waiting.
// install_fatal_signal_handlers fills the globals below before it registers signal_handler, which
// then needs no setup of its own at crash time. The handler writes the signal and stack to the
// log's descriptor, then to a separate crash file, and raises the signal again. g_in_crash lets
// only the first fault write that file.
std::atomic<bool> g_in_crash{false};
char g_crash_dir[4096];         // prepared outside the signal handler
long g_utc_offset = 0;          // seconds east of UTC, taken at install time
int (*g_fault_fd)() = nullptr;  // the log's fault descriptor

// Civil date from days since 1970-01-01 (pure arithmetic: safe in a signal handler).
void civil_from_days(long z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0. With years starting in March, the leap day comes last and
    // does not shift the other months.
    z += 719468;
    // The calendar repeats every 400 years, or 146097 days. The adjustment for negative z makes
    // the division round down.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
    // 135080, which gives yoe 369, doy 306 and mp 10: 1 January, in the March-based year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, so 1969 becomes 1970 in that example.
    y = static_cast<int>(yy + (m <= 2));
}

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
    // -1 stands for no log; write_fd ignores it, and the crash file is still tried.
    int fd = g_fault_fd ? g_fault_fd() : -1;
    write_fd(fd, "Fatal signal ");
    write_fd(fd, name);
    write_fd(fd, "\nCurrent thread stack (most recent call first):\n");
    if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
    // The exchange lets one thread through; a further fault, in another thread or in this block,
    // skips the file. An empty folder name turns the file off.
    if (!g_in_crash.exchange(true) && g_crash_dir[0]) {
        // crash_<local time>.log; the time is computed by hand (strftime is not signal-safe).
        char path[4200];
        long t = static_cast<long>(std::time(nullptr)) + g_utc_offset;
        // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, not day 0
        // with a negative second.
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
    // With the default action back, the raised signal ends the process under its real cause, so
    // the parent sees that signal and a core dump remains possible. It stays pending until this
    // handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

std::string current_stack_trace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // One allocated block holds the array and its strings, so a single free releases both. It is
    // null when memory runs out, and each frame then shows as "?".
    char** syms = ::backtrace_symbols(frames, n);
    std::string out = "Stack (most recent call first):";
    for (int i = 0; i < n; ++i) {
        out += "\n  ";
        out += syms ? syms[i] : "?";
    }
    std::free(syms);
    return out;
}

std::string demangle(const char* name) {
    int status = 0;
    char* dem = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled comes back as it was given.
    if (!dem) return name;
    std::string out = dem;
    std::free(dem);
    return out;
}

void install_fatal_signal_handlers(const std::string& crash_dir, int (*fault_fd)()) {
    // Copies at most 4095 bytes; the zero-initialised last byte stays as the terminator.
    std::strncpy(g_crash_dir, crash_dir.c_str(), sizeof g_crash_dir - 1);
    g_fault_fd = fault_fd;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // For example 3600 at UTC+1. The handler adds it to the current time, so the file name uses
    // the offset in force at installation.
    g_utc_offset = local.tm_gmtoff;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        // Resets the action on entry, so the handler does not run again for a repeat of the same
        // signal.
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
}

void close_file(int fd) {
    if (fd >= 0) ::close(fd);
}

void advise_large_pages(void* begin, std::size_t length) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = 2u << 20;
    // From two page sizes up, at least one whole aligned 2 MiB page fits, wherever the buffer
    // begins.
    if (length < 2 * kHuge) return;
    auto from = reinterpret_cast<std::uintptr_t>(begin);
    auto to = from + length;
    // Rounds the start up and the end down, so memory outside the buffer gets no advice. A 5 MiB
    // buffer at 3 MiB ends at 8 MiB, and the advised part is 4 to 8 MiB.
    from = (from + kHuge - 1) & ~(kHuge - 1);
    to &= ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)length;
#endif
}

int poll_socket(socket_handle s, short events, std::chrono::milliseconds timeout) {
    pollfd p{s, events, 0};
    int r;
    do {
        // Only a signal leads to a retry, which starts with the full timeout again. The caller
        // gets poll's own result: positive when ready, 0 on timeout, negative on error; revents is
        // not passed on.
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r;
}

void close_socket(socket_handle s) { ::close(s); }

}  // namespace ludra::platform
