// SPDX-License-Identifier: MIT
#include "core/base/logger.hpp"

#include "core/platform/faults.hpp"
#include "core/platform/file_access.hpp"
#include "core/platform/platform.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <typeinfo>


namespace ludra {
namespace fs = std::filesystem;

// Turns messages into log records and writes them to standard output, to a run file emptied at
// each start, and to an error file opened on demand. The public log calls format and escape the
// text first and then go through write_record, which takes the mutex, starts the logger if needed,
// opens the error file if asked, and emits. Starting picks and creates the folder, prunes old
// logs, opens the files and writes an environment block, so asking for the folder alone triggers
// all of that. Everything shares one state object, and functions ending in _locked expect its main
// mutex to be held.
int fault_log_fd();  // used by the crash recorder

namespace {

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

struct LoggerState {
    // Recursive, so a helper that logs while this thread already holds the lock does not deadlock.
    std::recursive_mutex mutex;
    bool started = false;
    fs::path dir;
    std::ofstream run_file;
    std::ofstream error_file;
    bool error_file_opened = false;  // at most once per process
    int fault_fd = -1;
    // Guards once_keys alone, so checking a key does not wait for another thread's file writes.
    std::mutex once_mutex;
    std::set<std::string> once_keys;
};

// Log files quote conversations' titles and paths: this user's only. The
// file is created owner-only before the stream opens it.
void open_private(std::ofstream& out, const fs::path& path, std::ios::openmode mode) {
    platform::create_private_file(path);
    out.open(path, mode);
}

LoggerState& state() {
    static LoggerState* s = new LoggerState();  // never destroyed: logging works during exit
    return *s;
}

// Looked up for each record, so lines written before the tool is registered carry the fallback
// name and later ones the tool id.
std::string logger_name() { return tool_registered() ? tool_id() : "Ludra"; }

// Runs once per logger start, so registering the tool later does not move the folder. If anything
// throws, the result is a relative info_log, resolved against the working directory.
fs::path compute_log_dir() {
    try {
        fs::path app = app_dir();
        // An installed program cannot write beside itself: the state folder.
        if (!platform::folder_writable(app))
            return local_app_data_dir() / (tool_registered() ? tool_id() : std::string("Claude_Ludra")) / "info_log";
        return app / "info_log";
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
        return fs::path("info_log");
    }
}

// The whole trimmed value must be one decimal number: " 30 " gives 30, while "30d" stops after two
// of three characters and gives the fallback. A number too large for long long makes stoll throw,
// which also ends in the fallback. Zero and negative values are passed on for the caller to
// interpret.
long long env_int(const char* name, long long fallback) {
    auto v = get_env(name);
    if (!v) return fallback;
    auto s = trim(*v);
    if (s.empty()) return fallback;
    try {
        std::size_t used = 0;
        long long n = std::stoll(s, &used);
        if (used != s.size()) return fallback;
        return n;
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
        return fallback;
    }
}

// Two independent limits: age for every .log file, then a count for the error files that remain.
// Zero or a negative setting switches the respective limit off. A file whose time cannot be read
// is left alone.
void apply_retention(const fs::path& dir) {
    try {
        long long days = env_int("LOG_RETENTION_DAYS", 30);
        auto now = fs::file_time_type::clock::now();
        std::error_code ec;
        if (days > 0) {
            auto limit = now - std::chrono::seconds(days * 86400);
            // If the folder cannot be opened, ec takes the error and the loop runs zero times.
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                if (e.path().extension() != ".log") continue;
                std::error_code ec2;
                auto t = fs::last_write_time(e.path(), ec2);
                if (!ec2 && t < limit) fs::remove(e.path(), ec2);
            }
        }
        long long keep = env_int("LOG_RETENTION_MAX_ERROR_FILES", 10);
        if (keep > 0) {
            std::vector<std::pair<fs::file_time_type, fs::path>> errs;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                auto name = e.path().filename().string();
                if (starts_with(name, "error_") && ends_with(name, ".log")) {
                    std::error_code ec2;
                    auto t = fs::last_write_time(e.path(), ec2);
                    if (!ec2) errs.emplace_back(t, e.path());
                }
            }
            // Newest first, so everything from index keep onwards is surplus: with keep at 10 and
            // 12 files, indexes 10 and 11 are removed.
            std::sort(errs.begin(), errs.end(), [](auto& a, auto& b) { return a.first > b.first; });
            for (std::size_t i = static_cast<std::size_t>(keep); i < errs.size(); ++i) {
                std::error_code ec2;
                fs::remove(errs[i].second, ec2);
            }
        }
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
    }
}

std::string file_line(LogLevel level, const std::string& text) {
    return format_local_time("%Y-%m-%d %H:%M:%S") + " [" + level_name(level) + "] " + logger_name() + " - " + text;
}

// Declared ahead because open_error_file_locked writes its opening lines through it.
void emit_locked(LoggerState& s, LogLevel level, const std::string& raw);

void open_error_file_locked(LoggerState& s) {
    if (s.error_file_opened) return;
    // Set before the attempt, so a failed open is not retried for each later error; records then
    // still reach the console and the run file.
    s.error_file_opened = true;
    auto path = s.dir / ("error_" + format_local_time("%Y%m%d_%H%M%S") + ".log");
    open_private(s.error_file, path, std::ios::out | std::ios::app | std::ios::binary);
    if (!s.error_file) return;
    std::string display = replace_all(logger_name(), "_", " ");
    // The stream is already open here, so these two lines head the error file; they also appear on
    // the console and in the run file.
    emit_locked(s, LogLevel::Info, "=== " + display + " Log Started ===");
    emit_locked(s, LogLevel::Info, "Log file: " + path.string());
}

// Needs the mutex held. The comparison relies on LogLevel being declared in rising severity, which
// drops Debug. The home path is hidden here, once for all outputs, so callers need not do it
// themselves.
void emit_locked(LoggerState& s, LogLevel level, const std::string& raw) {
    if (level < LogLevel::Info) return;
    std::string text = hide_home_path(raw);
    std::string console = std::string("[") + level_name(level) + "] " + text + "\n";
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);
    std::string line = file_line(level, text) + "\n";
    if (s.run_file) {
        s.run_file << line;
        // Flushed after each record, so what was logged before a crash is not lost in the stream's
        // buffer.
        s.run_file.flush();
    }
    // A stream that was never opened still tests true. The first write then fails quietly and sets
    // its error state, which skips later writes until a successful open clears it.
    if (s.error_file) {
        s.error_file << line;
        s.error_file.flush();
    }
}

void start_locked(LoggerState& s) {
    if (s.started) return;
    // Set before the work below, so a logging call made from within the start does not start the
    // logger a second time.
    s.started = true;
    s.dir = compute_log_dir();
    std::error_code ec;
    platform::create_private_dir(s.dir);
    // Comes before the opens below, so pruning cannot delete a file this logger has open. The
    // error file of this run is created later and is not counted.
    apply_retention(s.dir);
    open_private(s.run_file, s.dir / "run_latest.log", std::ios::out | std::ios::trunc | std::ios::binary);
    // Opened in advance, so the crash path finds a ready descriptor through fault_log_fd.
    s.fault_fd = platform::open_for_writing(s.dir / "fault_latest.log", true, false);
    std::string env = "=== Startup Environment ===";
    // __cplusplus holds year and month, so the division leaves the year: 202002 / 100 gives 2020.
    env += "\n  Runtime    : C++ " + std::to_string(__cplusplus / 100) + " (g++ " + __VERSION__ + ")";
    env += "\n  Platform   : " + platform::platform_description();
    env += "\n  Executable : " + platform::executable_path().string();
    env += "\n  PID        : " + std::to_string(platform::current_pid());
    // The overload taking ec gives an empty path on failure instead of throwing.
    env += "\n  CWD        : " + fs::current_path(ec).string();
    emit_locked(s, LogLevel::Info, env);
}

// Message, keys and values are all escaped, so the only real line breaks are the ones added here.
// A pair {"path", "x"} becomes an indented line "path: x" under "Context:".
std::string format_record(std::string_view message, const LogContext& ctx) {
    std::string text = escape_log_value(message);
    if (!ctx.empty()) {
        text += "\nContext:";
        for (const auto& [k, v] : ctx) text += "\n  " + escape_log_value(k) + ": " + escape_log_value(v);
    }
    return text;
}

void write_record(LogLevel level, std::string text, bool open_error_file) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    start_locked(s);
    // Must follow start_locked, which sets the folder, and precede the emit, so the record that
    // caused the opening lands in the new file too.
    if (open_error_file) open_error_file_locked(s);
    emit_locked(s, level, text);
}

}  // namespace

// Takes no lock, since the crash recorder hands this function to the fatal signal handlers and the
// interrupted thread may hold the mutex. The value is -1 until the logger has started.
int fault_log_fd() {
    auto& s = state();
    return s.fault_fd;
}

void init_logging() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    start_locked(s);
}

fs::path log_dir() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    start_locked(s);
    return s.dir;
}

void shutdown_logging_for_tests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.run_file.close();
    s.error_file.close();
    platform::close_file(s.fault_fd);
    s.fault_fd = -1;
    s.started = false;
    s.error_file_opened = false;
    // The one place that holds both mutexes. log_swallowed_exception_once releases once_mutex
    // before it logs, so the opposite order does not occur.
    std::lock_guard lock2(s.once_mutex);
    s.once_keys.clear();
}

// Works on bytes; other UTF-8 sequences and backslashes pass unchanged, so the result is meant for
// reading, not for decoding back.
std::string escape_log_value(std::string_view value) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High digit first: byte 0x1b gives 1 and 11, written as \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85) {
            out += "\\u0085";  // NEL: a line break to some readers
            ++i;
        } else if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            // Skips the two remaining bytes of the character; the loop itself steps over the
            // first.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string hide_home_path(std::string text) {
    auto home = user_home_dir().string();
    // Such a home would match dots or slashes all over the text and turn them into "~".
    if (home.empty() || home == "." || home == "/") return text;
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    text = replace_all(std::move(text), home, "~");
    // Also catches a backslash home path that was written with forward slashes.
    std::string fwd = replace_all(home, "\\", "/");
    if (fwd != home) text = replace_all(std::move(text), fwd, "~");
    return text;
}

std::pair<std::string, std::string> describe_exception(std::exception_ptr ep) {
    if (!ep) return {"Unknown", ""};
    try {
        // Rethrowing is how the type behind an exception_ptr becomes visible; typeid on the
        // reference then names the dynamic type, not std::exception.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        std::string type = platform::demangle(typeid(e).name());
        return {type, e.what()};
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
        return {"Unknown", "non-standard exception"};
    }
}

namespace {
// Has an effect only while a catch handler is active on this thread; otherwise current_exception
// is null and the text comes back unchanged.
std::string with_exception(std::string text) {
    if (auto ep = std::current_exception()) {
        auto [type, what] = describe_exception(ep);
        text += "\n" + type + ": " + escape_log_value(what);
    }
    return text;
}
}  // namespace

// An error opens the error file if it is not open yet. record_crash passes false for
// attach_exception because it already puts type and text into the context.
void log_error(std::string_view message, const LogContext& ctx, bool attach_exception) {
    auto text = format_record(message, ctx);
    if (attach_exception) text = with_exception(std::move(text));
    write_record(LogLevel::Error, std::move(text), true);
}

// Does not open the error file, but is written there too once something else has opened it.
void log_warning(std::string_view message, const LogContext& ctx) {
    write_record(LogLevel::Warning, format_record(message, ctx), false);
}

void log_info(std::string_view message, const LogContext& ctx) {
    auto flag = to_lower_ascii(trim(get_env("LOG_INFO_TO_FILE").value_or("")));
    // The setting decides only whether this call may open the error file; once open, it receives
    // info records regardless. "on" does not count here, unlike in is_truthy_text.
    bool to_file = flag == "true" || flag == "yes" || flag == "1";
    write_record(LogLevel::Info, format_record(message, ctx), to_file);
}

void log_debug(std::string_view message) {
    // DEBUG records reach no output; still start the logger like any record.
    init_logging();
}

void log_exception(std::string_view message, std::string_view level, const LogContext& ctx) {
    try {
        auto text = with_exception(format_record(message, ctx));
        auto lv = to_lower_ascii(level);
        // Only "error" opens the error file; the info branch does not consult LOG_INFO_TO_FILE.
        if (lv == "error") write_record(LogLevel::Error, std::move(text), true);
        else if (lv == "warn" || lv == "warning") write_record(LogLevel::Warning, std::move(text), false);
        else write_record(LogLevel::Info, std::move(text), false);
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
    }
}

bool should_log_swallowed_exceptions() { return env_truthy("LOG_SWALLOWED_EXCEPTIONS"); }

void log_swallowed_exception(std::string_view message, const LogContext& ctx, std::string_view level) {
    if (should_log_swallowed_exceptions()) log_exception(message, level, ctx);
}

void log_swallowed_exception_once(std::string_view key, std::string_view message, const LogContext& ctx,
                                  std::string_view level) {
    // A blank key falls back to the message, and blank messages share one placeholder key.
    std::string k = trim(key);
    if (k.empty()) k = trim(message);
    if (k.empty()) k = "(empty)";
    try {
        auto& s = state();
        std::lock_guard lock(s.once_mutex);
        // The key is remembered even while swallowed exceptions are not being logged, so switching
        // the setting on later does not bring back a key already seen.
        if (!s.once_keys.insert(k).second) return;
    } catch (...) {
        // the logger cannot report its own failure; logging never throws
    }
    log_swallowed_exception(message, ctx, level);
}

}  // namespace ludra
