// SPDX-License-Identifier: MIT
// Desktop windows through EWMH on a private X server. The test plays the
// window manager: it publishes the client list, the active window and the
// work area on the root window, as a real window manager would.
#include "core/browser/chrome_process.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace ludra {
namespace {

// Checks the desktop-window functions and the ChromeTracker built on them against windows the
// tests create themselves. The fixture starts a display server per test and points DISPLAY at it,
// because the functions under test take no display argument. A test makes windows, sets their
// properties, publishes the client list and then compares what the platform calls return. Changes
// go out on the fixture's own connection, so they must be synced before a call that may read them
// over another one. The last test runs without the fixture and covers the missing display.
class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = std::make_unique<test::XvfbServer>();
        // The skip returns from SetUp at once, so dpy_ stays null and display_env_ stays empty.
        // TearDown still runs after a skip and has to cope with both.
        if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not available";
        // DISPLAY has to be set before any platform call, or that call would look at the
        // developer's own desktop instead of the private server.
        display_env_ = std::make_unique<test::ScopedEnv>("DISPLAY", xvfb_->display());
        dpy_ = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        root_ = DefaultRootWindow(dpy_);
    }
    void TearDown() override {
        // The connection is closed while the server still runs. Xlib's default handler for a lost
        // connection ends the whole process, so resetting xvfb_ first could take the test program
        // down.
        if (dpy_) XCloseDisplay(dpy_);
        display_env_.reset();
        xvfb_.reset();
    }

    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
    // Xlib wants format 32 data as an array of C longs, even where a long has 64 bits. Passing
    // 32-bit integers here would make it read past the values.
    void set_longs(Window w, const char* prop, Atom type, std::vector<unsigned long> values) {
        XChangeProperty(dpy_, w, atom(prop), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
    }

    // A pid of 0 leaves _NET_WM_PID unset, and map = false leaves the window created but not
    // shown. The window joins clients_ either way, so publish also announces unmapped ones.
    Window make_window(int x, int y, int w, int h, long pid, const char* cls, bool map = true) {
        Window win = XCreateSimpleWindow(dpy_, root_, x, y, w, h, 0, 0, 0);
        if (pid) set_longs(win, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(pid)});
        XClassHint hint;
        // XClassHint holds plain char pointers, so these local strings own the text and must live
        // until XSetClassHint has returned.
        std::string name = "chromium", klass = cls;
        hint.res_name = name.data();
        hint.res_class = klass.data();
        XSetClassHint(dpy_, win, &hint);
        if (map) XMapWindow(dpy_, win);
        clients_.push_back(win);
        return win;
    }
    void publish() {
        std::vector<unsigned long> ids(clients_.begin(), clients_.end());
        set_longs(root_, "_NET_CLIENT_LIST", XA_WINDOW, ids);
        // Waits until the server has handled all requests sent so far. Without it the new windows
        // could still sit in this connection's buffer when the code under test asks.
        XSync(dpy_, False);
    }

    std::unique_ptr<test::XvfbServer> xvfb_;
    std::unique_ptr<test::ScopedEnv> display_env_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
    std::vector<Window> clients_;
};

TEST_F(X11WindowsTest, ListsClientsWithPidClassGeometryAndState) {
    Window small = make_window(10, 20, 300, 200, 4242, "Chromium");
    Window big = make_window(50, 60, 900, 600, 4242, "Chromium");
    Window hidden = make_window(0, 0, 100, 100, 4242, "Chromium", false);
    Window other = make_window(0, 0, 1000, 700, 777, "XTerm");
    set_longs(big, "_NET_WM_STATE", XA_ATOM, {atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ")});
    // The order is left, right, top, bottom. For the window asked for at 10,20 with 300x200 this
    // gives x 10-2=8, y 20-24=-4, width 300+2+2=304 and height 200+24+2=226.
    set_longs(small, "_NET_FRAME_EXTENTS", XA_CARDINAL, {2, 2, 24, 2});
    publish();

    auto windows = platform::list_desktop_windows();
    ASSERT_EQ(windows.size(), 4u);
    auto find = [&](Window w) {
        for (const auto& d : windows)
            if (d.id == w) return d;
        // Records the failure without ending the test, and the empty window returned next makes
        // the following expectations fail too.
        ADD_FAILURE() << "window missing";
        return platform::DesktopWindow{};
    };
    auto s = find(small);
    EXPECT_EQ(s.pid, 4242);
    EXPECT_EQ(s.class_name, "Chromium");
    EXPECT_TRUE(s.visible);
    EXPECT_FALSE(s.maximized);
    EXPECT_EQ(s.outer.x, 8) << "frame extents are part of the outer rectangle";
    EXPECT_EQ(s.outer.y, -4);
    EXPECT_EQ(s.outer.w, 304);
    EXPECT_EQ(s.outer.h, 226);
    EXPECT_TRUE(find(big).maximized);
    EXPECT_FALSE(find(hidden).visible);
    EXPECT_EQ(find(other).pid, 777);

    EXPECT_FALSE(platform::active_desktop_window());
    set_longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {small});
    set_longs(root_, "_NET_WORKAREA", XA_CARDINAL, {0, 0, 1280, 690});
    XSync(dpy_, False);
    EXPECT_EQ(platform::active_desktop_window(), std::optional<std::uint64_t>(small));
    auto wa = platform::work_area_for_window(small);
    ASSERT_TRUE(wa);
    EXPECT_EQ(wa->h, 690);

    // The tracker on top of it: the active browser window wins over the larger one.
    ChromeTrackerDeps deps;
    // Process 4242 is made up, so the tracker gets a process list of its own that links this pid
    // to the profile folder /p.
    deps.list_processes = [] {
        return std::vector<platform::ProcessInfo>{{4242, "chromium", {"chromium", "--user-data-dir=/p"}}};
    };
    ChromeTracker tracker(deps);
    EXPECT_EQ(tracker.find_chrome_top_level_window_for_pids({4242}), std::optional<std::uint64_t>(small));
    auto placement = tracker.get_chrome_window_placement("/p");
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->state, "normal");
    // A window id of 0 means that no window is active. The choice then falls to size: 900x600
    // beats 300x200, while the still larger 1000x700 window belongs to pid 777 and is no
    // candidate.
    set_longs(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {0});
    XSync(dpy_, False);
    EXPECT_EQ(tracker.find_chrome_top_level_window_for_pids({4242}), std::optional<std::uint64_t>(big));
}

TEST_F(X11WindowsTest, WithoutAWindowManagerTheRootChildrenCount) {
    Window w = make_window(0, 0, 200, 100, 99, "Chromium");
    XSync(dpy_, False);  // no _NET_CLIENT_LIST published
    auto windows = platform::list_desktop_windows();
    bool found = false;
    // The result is searched and not counted, since other children of the root window may be
    // listed too.
    for (const auto& d : windows) found = found || (d.id == w && d.pid == 99);
    EXPECT_TRUE(found);
}

TEST_F(X11WindowsTest, DarkFrameIsAskedForThroughTheGtkVariant) {
    Window w = make_window(0, 0, 200, 100, 1, "Ludra");
    XSync(dpy_, False);
    // The second pass uses the same window, so "light" must replace "dark" and not be added to it.
    for (bool dark : {true, false}) {
        platform::set_window_dark_title_bar(w, dark);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length 64 counts 32-bit units, so up to 256 bytes are read. For 8-bit data n is the
        // number of bytes.
        ASSERT_EQ(XGetWindowProperty(dpy_, w, atom("_GTK_THEME_VARIANT"), 0, 64, False, AnyPropertyType, &type, &format,
                                     &n, &after, &data),
                  Success);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), dark ? "dark" : "light");
        XFree(data);
    }
}

TEST(X11WindowsNoDisplay, EverythingIsEmptyWithoutADisplay) {
    test::ScopedEnv none("DISPLAY", std::nullopt);
    EXPECT_TRUE(platform::list_desktop_windows().empty());
    EXPECT_FALSE(platform::active_desktop_window());
    EXPECT_FALSE(platform::work_area_for_window(1));
    platform::set_window_dark_title_bar(1, true);  // nothing to do, nothing breaks
}

}  // namespace
}  // namespace ludra
