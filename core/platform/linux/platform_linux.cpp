// SPDX-License-Identifier: MIT
// Linux implementation of the platform layer.
#include "core/platform/platform.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace ludra::platform {
namespace fs = std::filesystem;

namespace {
int g_lock_fd = -1;

std::mutex& box_mutex() {
    static std::mutex m;
    return m;
}
MessageBoxHandler& box_handler() {
    static MessageBoxHandler h;
    return h;
}

std::string lock_file_name(const std::string& name) {
    // "Global\Claude_Ludra_SingleInstance" -> "Claude_Ludra_SingleInstance.lock"
    std::string base = name;
    if (auto pos = base.find_last_of("\\/"); pos != std::string::npos) base = base.substr(pos + 1);
    return base + ".lock";
}

const char* kind_of(unsigned flags) {
    switch (flags & 0xF0) {
        case 16: return "error";
        case 48: return "warning";
        case 64: return "info";
        default: return "info";
    }
}
}  // namespace

bool acquire_single_instance(const std::string& name) {
    if (g_lock_fd >= 0) return true;
    auto path = state_dir() / lock_file_name(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open lock file " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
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
        g_lock_fd = -1;
    }
}

bool has_display() {
    if (auto p = get_env("QT_QPA_PLATFORM"); p && (starts_with(*p, "offscreen") || starts_with(*p, "minimal")))
        return false;
    auto d = get_env("DISPLAY");
    auto w = get_env("WAYLAND_DISPLAY");
    return (d && !d->empty()) || (w && !w->empty());
}

void set_message_box_handler(MessageBoxHandler handler) {
    std::lock_guard lock(box_mutex());
    box_handler() = std::move(handler);
}

namespace {
bool show_box(const std::string& kind, const std::string& title, const std::string& message) {
    // Always visible on the console and in the log, whatever the mode.
    log_info("Message box (" + kind + "): " + title + "\n" + message);
    MessageBoxHandler h;
    {
        std::lock_guard lock(box_mutex());
        h = box_handler();
    }
    if (!h.show || !has_display()) return true;  // headless: never block, count as confirmed
    try {
        return h.show(kind, title, message);
    } catch (...) {
        return true;
    }
}
}  // namespace

void show_native_message(const std::string& title, const std::string& message, unsigned flags) {
    show_box(kind_of(flags), title, message);
}

bool confirm_yes_no_native(const std::string& title, const std::string& message) {
    return show_box("question", title, message);
}

void enable_dpi_awareness() {}
void set_app_user_model_id(const std::string&) {}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
    // A process that has ended but was not yet reaped by its parent is a zombie: gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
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
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo info;
        info.pid = std::stol(name);
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::string cur;
        for (char c : raw) {
            if (c == '\0') {
                info.argv.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) info.argv.push_back(cur);
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, info.name);
        out.push_back(std::move(info));
    }
    return out;
}

fs::path executable_path() {
    std::error_code ec;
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
