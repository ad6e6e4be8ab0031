// SPDX-License-Identifier: MIT
// Where dialogs appear: the stored positions (WINDOW_GEOMETRIES, WINDOW_STATES
// in the settings), the screens they must stay visible on, and the placement
// rules the dialogs use. Geometry texts read "520x120+610+400": width x height,
// then left and top with their signs, in virtual-screen coordinates.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace ludra {

struct WindowGeometry {
    int w = 0, h = 0, x = 0, y = 0;
};

// "+-" is read as "-"; anything that is not width x height with two signed
// coordinates gives nothing.
std::optional<WindowGeometry> parse_geometry(std::string_view text);
std::string format_geometry(const WindowGeometry& g);
// The normalised text when valid.
std::optional<std::string> normalise_geometry_text(std::string_view text);

// --- the store (each call reads the settings afresh) ---------------------------
std::optional<std::string> get_window_geometry(std::string_view name);
// Reads the whole map, replaces one entry (dropping entries that are not text) and saves.
void set_window_geometry(std::string_view name, std::string_view geometry);
// "normal", "maximized" or "zoomed"; anything else stored reads as nothing.
std::optional<std::string> get_window_state(std::string_view name);
// Any text other than those three is stored as "normal".
void set_window_state(std::string_view name, std::string_view state);

// --- screens --------------------------------------------------------------------
struct ScreenMetrics {
    QRect virtual_screen;                   // bounding box of all monitors
    std::optional<QRect> primary_work_area; // primary monitor minus panels
    QSize primary_screen_size;
};
ScreenMetrics screen_metrics();
// Tests: pretend another monitor layout (nothing: the real screens again).
void set_screen_metrics_override(std::optional<ScreenMetrics> metrics);

// Off-screen when less than a strip of more than `margin` pixels of the window
// lies inside the virtual screen on either axis. Unreadable input: on-screen.
bool is_off_screen(const WindowGeometry& g, const QRect& virtual_screen, int margin = 20);
bool is_off_primary_work_area(std::string_view geometry, int margin = 20);
// `width` x `height` centred on the primary monitor's work area.
std::string default_geom_primary_center(int width, int height);
// Overwrites a stored geometry that is off-screen with `default_geometry`.
void sanitize_saved_geom_or_reset(std::string_view name, std::string_view default_geometry);
// Top-left of a window of `size` clamped into `virtual_screen` (an empty one: unchanged).
QPoint clamp_into_virtual_screen(QPoint pos, QSize size, const QRect& virtual_screen);

// --- windows -------------------------------------------------------------------------
// The window's geometry text (client size, frame position).
std::string window_geometry_text(const QWidget* window);
// Moves the top-level window of `window` to an absolute position.
void set_window_pos_abs(QWidget* window, int x, int y);

// Keeps the window's last geometry text up to date on every move and resize,
// and stores it under `name` when the window is destroyed unless told not to.
void track_window_geometry(QWidget* window, std::string_view name);
void set_store_geometry_on_destroy(QWidget* window, bool store);
// The last geometry text seen by the tracker ("" when none).
std::string last_tracked_geometry(const QWidget* window);
// Stores the window's current geometry under `name` now.
void store_window_geometry(const QWidget* window, std::string_view name);

// Natural size kept, position from the store when on-screen, else centred on
// the primary monitor (an off-screen entry is overwritten with that centre).
void apply_floor_geometry(QWidget* window, std::string_view name, int floor_width, int floor_height);
// Size and position from the store when valid and visible, else `default_geometry`;
// shows the window and returns the geometry text used.
std::string apply_saved_geometry(QWidget* window, std::string_view name, std::string_view default_geometry);

}  // namespace ludra
