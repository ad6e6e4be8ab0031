// SPDX-License-Identifier: MIT
// The few operating-system services the program needs, behind one interface.
// Linux and Windows implementations live in platform/linux and platform/windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ludra::platform {

// Single instance. Linux: an advisory lock (flock) on a file in the state
// folder, held for the life of the process. Windows: a named mutex.
// Returns true when this process is now the only instance, false when
// another process holds it; a failure of the guard itself throws.
bool acquire_single_instance(const std::string& name);
void release_single_instance();

// Is a display available for windows? False without DISPLAY/WAYLAND_DISPLAY
// (Linux) or with QT_QPA_PLATFORM=offscreen.
bool has_display();

// Native message box outside any toolkit window. flags: 0 plain, 16 error,
// 48 warning, 64 information (Windows MessageBox flags). Title and text are
// always printed to stdout and logged. Windows: MessageBoxW. Elsewhere the
// box is drawn by the handler the dialogs layer installs (the toolkit's box);
// with no handler or no display nothing blocks and a question counts as yes.
void show_native_message(const std::string& title, const std::string& message, unsigned flags);
bool confirm_yes_no_native(const std::string& title, const std::string& message);

struct MessageBoxHandler {
    // kind: "info", "warning", "error", "question"; returns true for OK/Yes.
    std::function<bool(const std::string& kind, const std::string& title, const std::string& message)> show;
};
void set_message_box_handler(MessageBoxHandler handler);

// Per-monitor DPI awareness (Windows only).
void enable_dpi_awareness();
void set_app_user_model_id(const std::string& id);

// Processes: pid alive?, and the command lines of all processes.
bool process_alive(long pid);
struct ProcessInfo {
    long pid = 0;
    std::string name;
    std::vector<std::string> argv;
};
std::vector<ProcessInfo> list_processes();

// Top-level windows of the desktop, for tracking the browser's windows.
// X11: the window manager's client list (_NET_CLIENT_LIST, _NET_WM_PID), or the
// root's mapped children when no window manager runs. Empty elsewhere and
// whenever the display cannot be reached.
struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
};
struct DesktopWindow {
    std::uint64_t id = 0;
    long pid = 0;  // 0 when the window does not tell
    bool visible = false;
    std::string class_name;  // X11: the class part of WM_CLASS
    ScreenRect outer;        // with the window manager's frame, virtual-screen pixels
    bool maximized = false;
};
std::vector<DesktopWindow> list_desktop_windows();
// The window that has the input focus (X11: _NET_ACTIVE_WINDOW), if any.
std::optional<std::uint64_t> active_desktop_window();
// The work area of the desktop the window is on (X11: _NET_WORKAREA).
std::optional<ScreenRect> work_area_for_window(std::uint64_t id);
// Asks the window manager for a dark or light frame for one of our windows
// (X11: _GTK_THEME_VARIANT, honoured by GTK-based window managers). Best effort.
void set_window_dark_title_bar(std::uint64_t native_id, bool dark);

// The two ends of a TCP connection as seen by this process (addresses in
// text form, "127.0.0.1" or "::1").
struct TcpEndpoints {
    std::string local_ip;
    int local_port = 0;
    std::string peer_ip;
    int peer_port = 0;
};
// Does the process at the other end of a loopback connection run as the same
// user as this one? Linux: the peer's socket in /proc/net/tcp (or tcp6) names
// its owner's uid; Windows: the owner process of the peer's entry in the TCP
// table. False whenever it cannot be told, so callers fail closed.
bool tcp_peer_is_same_user(const TcpEndpoints& conn);

// Path of the running executable.
std::filesystem::path executable_path();
long current_pid();
std::string platform_description();

}  // namespace ludra::platform
