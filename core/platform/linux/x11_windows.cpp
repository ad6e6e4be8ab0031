// SPDX-License-Identifier: MIT
// Desktop windows on X11 through the window manager's EWMH properties. Each
// call opens its own connection, so nothing here shares state with the
// toolkit's connection; a display that cannot be reached gives empty answers.
#include "core/platform/platform.hpp"


#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

namespace ludra::platform {
namespace {

// Windows can vanish between listing and asking; such errors are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class Connection {
public:
    Connection() {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) return;
        display_ = XOpenDisplay(nullptr);
        if (display_) previous_ = XSetErrorHandler(ignore_x_error);
    }
    ~Connection() {
        if (!display_) return;
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // Items of a 32-bit property (CARDINAL, WINDOW, ATOM); empty when absent.
    std::vector<unsigned long> longs(Window w, const char* name, Atom type) const {
        std::vector<unsigned long> out;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, atom(name), 0, 1 << 16, False, type, &actual, &format, &count, &after,
                               &data) != Success)
            return out;
        if (data && format == 32 && actual == type) {
            // Format-32 items arrive as C longs whatever the platform's width.
            auto* items = reinterpret_cast<unsigned long*>(data);
            out.assign(items, items + count);
        }
        if (data) XFree(data);
        return out;
    }

private:
    Display* display_ = nullptr;
    XErrorHandler previous_ = nullptr;
};

std::vector<Window> client_windows(const Connection& c) {
    std::vector<Window> out;
    for (unsigned long w : c.longs(c.root(), "_NET_CLIENT_LIST", XA_WINDOW)) out.push_back(static_cast<Window>(w));
    if (!out.empty()) return out;
    // No window manager: the root's children are the top-level windows.
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(c.get(), c.root(), &root_ret, &parent, &children, &n) && children) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

bool has_state(const Connection& c, Window w, const char* state) {
    Atom a = c.atom(state);
    for (unsigned long s : c.longs(w, "_NET_WM_STATE", XA_ATOM))
        if (s == a) return true;
    return false;
}

std::optional<DesktopWindow> describe(const Connection& c, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(c.get(), w, &attrs)) return std::nullopt;
    DesktopWindow d;
    d.id = static_cast<std::uint64_t>(w);
    auto pids = c.longs(w, "_NET_WM_PID", XA_CARDINAL);
    if (!pids.empty()) d.pid = static_cast<long>(pids.front());
    d.visible = attrs.map_state == IsViewable && !has_state(c, w, "_NET_WM_STATE_HIDDEN");
    XClassHint hint{};
    if (XGetClassHint(c.get(), w, &hint)) {
        if (hint.res_class) d.class_name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child);
    auto ext = c.longs(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    long left = 0, right = 0, top = 0, bottom = 0;
    if (ext.size() == 4) {
        left = static_cast<long>(ext[0]);
        right = static_cast<long>(ext[1]);
        top = static_cast<long>(ext[2]);
        bottom = static_cast<long>(ext[3]);
    }
    d.outer = ScreenRect{static_cast<int>(x - left), static_cast<int>(y - top),
                         static_cast<int>(attrs.width + left + right), static_cast<int>(attrs.height + top + bottom)};
    d.maximized = has_state(c, w, "_NET_WM_STATE_MAXIMIZED_VERT") && has_state(c, w, "_NET_WM_STATE_MAXIMIZED_HORZ");
    return d;
}

}  // namespace

std::vector<DesktopWindow> list_desktop_windows() {
    std::vector<DesktopWindow> out;
    try {
        Connection c;
        if (!c) return out;
        for (Window w : client_windows(c))
            if (auto d = describe(c, w)) out.push_back(std::move(*d));
    } catch (...) {
        // the display went away or refused: no window information, as documented
        out.clear();
    }
    return out;
}

std::optional<std::uint64_t> active_desktop_window() {
    try {
        Connection c;
        if (!c) return std::nullopt;
        auto v = c.longs(c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (v.empty() || v.front() == 0) return std::nullopt;
        return static_cast<std::uint64_t>(v.front());
    } catch (...) {
        // the display went away or refused: no window information, as documented
        return std::nullopt;
    }
}

std::optional<ScreenRect> work_area_for_window(std::uint64_t id) {
    try {
        Connection c;
        if (!c) return std::nullopt;
        auto area = c.longs(c.root(), "_NET_WORKAREA", XA_CARDINAL);  // x, y, w, h per desktop
        if (area.size() < 4) return std::nullopt;
        std::size_t desktop = 0;
        auto on = c.longs(static_cast<Window>(id), "_NET_WM_DESKTOP", XA_CARDINAL);
        if (on.empty()) on = c.longs(c.root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        if (!on.empty() && on.front() != 0xFFFFFFFFul && (on.front() + 1) * 4 <= area.size()) desktop = on.front();
        const auto* a = &area[desktop * 4];
        return ScreenRect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]),
                          static_cast<int>(a[3])};
    } catch (...) {
        // the display went away or refused: no window information, as documented
        return std::nullopt;
    }
}

void set_window_dark_title_bar(std::uint64_t native_id, bool dark) {
    if (native_id == 0) return;
    try {
        Connection c;
        if (!c) return;
        const std::string value = dark ? "dark" : "light";
        XChangeProperty(c.get(), static_cast<Window>(native_id), c.atom("_GTK_THEME_VARIANT"), c.atom("UTF8_STRING"),
                        8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
        XFlush(c.get());
    } catch (...) {
        // the display went away or refused: no window information, as documented
    }
}

}  // namespace ludra::platform
