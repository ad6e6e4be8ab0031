// SPDX-License-Identifier: MIT
// The few operating-system services the program needs, behind one interface.
// Linux and Windows implementations live in platform/linux and platform/windows.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ludra::platform {

// Single instance. Linux: an advisory lock (flock) on `lock_file`, held for
// the life of the process. Windows: a named mutex called `name`.
// Returns true when this process is now the only instance, false when
// another process holds it; a failure of the guard itself throws.
bool acquire_single_instance(const std::string& name, const std::filesystem::path& lock_file);
void release_single_instance();

// Is a display available for windows? False without DISPLAY/WAYLAND_DISPLAY
// (Linux) or with QT_QPA_PLATFORM=offscreen.
bool has_display();

// A message box drawn by the operating system itself, outside any toolkit
// (Windows: MessageBoxW). kind: "info", "warning", "error", "question";
// returns OK/Yes as true. nullopt where the system has no such box (Linux),
// so the caller uses the toolkit's box or the console.
std::optional<bool> native_message_box(const std::string& kind, const std::string& title, const std::string& message);

// Environment of this process (callers serialise access).
void set_env_var(const std::string& name, const std::string& value);
void unset_env_var(const std::string& name);

// Calendar time of `t` in the local time zone and in UTC.
std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

// Names the calling thread for debuggers and crash reports (Linux keeps 15 bytes).
void set_current_thread_name(const char* name);

// The processor time a thread has used, read from any thread: a limit on
// work measured this way does not fire early on a busy machine, where the
// wall clock runs on while the thread waits for a core.
class ThreadCpuClock {
public:
    // The calling thread's clock.
    static ThreadCpuClock of_current_thread();
    // Seconds of processor time the thread has used; 0 when unknown.
    double seconds() const;

private:
    long long id_ = 0;  // the system's clock id for the thread (negative numbers among them)
    bool known_ = false;
};

// The user's home folder (HOME; Windows: USERPROFILE), or "." when unknown.
std::filesystem::path home_dir();
// The per-user folder for local application data: LOCALAPPDATA when set;
// Linux: XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_app_data_dir();
// Where the settings live when no application-data variable is set
// (Linux: <local application data>/<tool id>; Windows: ~/.<tool id in lower case>).
std::filesystem::path fallback_data_dir(const std::string& tool_id);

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

// The data folders (each holding "Default", "Profile 1", ...) of the user's own
// Chrome and Chromium installations that exist. Linux: ~/.config/google-chrome,
// ~/.config/chromium (XDG_CONFIG_HOME when set), their Flatpak homes under
// ~/.var/app and Snap's ~/snap/chromium/common/chromium.
std::vector<std::filesystem::path> user_browser_data_dirs();
// The data folder a browser process uses when its command line names none,
// from its executable's name; none when it is not Chrome or Chromium.
std::optional<std::filesystem::path> default_browser_data_dir(const std::string& executable);

// Path of the running executable.
std::filesystem::path executable_path();
long current_pid();
std::string platform_description();

}  // namespace ludra::platform
