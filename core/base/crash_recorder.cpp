// SPDX-License-Identifier: MIT
#include "core/base/crash_recorder.hpp"

#include "core/platform/faults.hpp"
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

namespace ludra {

int fault_log_fd();

namespace {
namespace fs = std::filesystem;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_crash{false};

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
    // The report is written: the abort needs no second one from its handler.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}


}  // namespace

std::string current_stack_trace() { return platform::current_stack_trace(); }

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
    std::set_terminate(terminate_handler);
    try {
        platform::install_fatal_signal_handlers(log_dir().string(), fault_log_fd);
    } catch (...) {
        // crash reporting is best effort: it must never raise while the program fails
    }
}

}  // namespace ludra
