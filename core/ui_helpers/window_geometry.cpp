// SPDX-License-Identifier: MIT
#include "core/ui_helpers/window_geometry.hpp"

#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <regex>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// The function-local static is built on first use, so an override can be set at any point of
// start-up. While it holds a value, screen_metrics() returns that and asks Qt nothing.
std::optional<ScreenMetrics>& metrics_override() {
    static std::optional<ScreenMetrics> m;
    return m;
}

// Copies the string members of a JSON object; a value of another type is dropped, and a map that
// is not an object gives an empty one, so store_entry can add to the result without checking it.
J text_entries(const J& map) {
    J out = J::object();
    if (!map.is_object()) return out;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it.value().is_string()) out[it.key()] = it.value();
    return out;
}

// A read-modify-write of one name inside the map stored under `key`. A failure is logged and
// swallowed, because this also runs while a window is being destroyed, where an exception must not
// escape.
void store_entry(const char* key, std::string_view name, const std::string& value) {
    try {
        J all = load_settings();
        J map = text_entries(all.contains(key) ? all[key] : J::object());
        map[std::string(name)] = value;
        // Hands over just the map that changed, not the whole settings object read above.
        J partial = J::object();
        partial[key] = map;
        update_settings(partial);
    } catch (...) {
        log_swallowed_exception("window geometry store failed", {{"key", key}, {"name", std::string(name)}});
    }
}

// A missing map, a missing name and a value that is not text all read as nothing, so callers need
// a single fallback path. Exceptions from the settings store end the same way, with a log entry.
std::optional<std::string> read_entry(const char* key, std::string_view name) {
    try {
        J all = load_settings();
        auto it = all.find(key);
        if (it == all.end() || !it->is_object()) return std::nullopt;
        auto e = it->find(std::string(name));
        if (e == it->end() || !e->is_string()) return std::nullopt;
        return e->get<std::string>();
    } catch (...) {
        log_swallowed_exception("Ignored failure in read_entry");
        return std::nullopt;
    }
}

bool geom_debug() {
    auto v = get_env("GEOM_DEBUG");
    if (!v) return false;
    auto s = to_lower_ascii(trim(*v));
    return s == "true" || s == "yes" || s == "1";
}

// Flushes after each line so that the trace is complete up to the last call even if the program
// ends abruptly.
void geom_trace(const std::string& message) {
    if (!geom_debug()) return;
    std::printf("[GEOMDBG %s] %s\n", format_local_time("%H:%M:%S").c_str(), message.c_str());
    std::fflush(stdout);
}

// Keeps the last geometry text of a window; stores it when the window goes.
class GeometryTracker : public QObject {
public:
    // The window becomes the tracker's parent and so deletes it. `last` and `store` are shared
    // with the destroyed handler, which therefore needs neither the tracker nor the window to be
    // intact when it runs. The text is filled at once, so a window that never moves still has a
    // geometry to store.
    GeometryTracker(QWidget* window, std::string name, std::shared_ptr<std::string> last,
                    std::shared_ptr<bool> store)
        : QObject(window), window_(window), last_(std::move(last)), store_(std::move(store)) {
        setObjectName(QStringLiteral("ludra_geometry_tracker"));
        *last_ = window_geometry_text(window);
        // The widget is half destroyed when "destroyed" fires: use the copy.
        connect(window, &QObject::destroyed, [name = std::move(name), last = last_, store = store_] {
            // The flag is read at destruction, not at connection, so
            // set_store_geometry_on_destroy() takes effect up to the last moment.
            if (*store && !last->empty()) set_window_geometry(name, *last);
        });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (watched == window_ && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show))
            *last_ = window_geometry_text(window_);
        // False lets the event travel on to the window; true would swallow its moves, resizes and
        // shows.
        return false;
    }
    QWidget* window_;
    std::shared_ptr<std::string> last_;
    std::shared_ptr<bool> store_;
};

// The class has no Q_OBJECT macro, so its type alone does not tell it from other QObject children;
// the object name does. It must match the one set in the constructor. Searching direct children
// keeps a tracker on a nested widget from being taken for this window's.
GeometryTracker* tracker_of(const QWidget* window) {
    if (!window) return nullptr;
    return window->findChild<GeometryTracker*>(QStringLiteral("ludra_geometry_tracker"), Qt::FindDirectChildrenOnly);
}

}  // namespace

// Trims, turns "+-" into "-", then needs a full match: "520x120+-5+10" becomes "520x120-5+10" and
// gives w 520, h 120, x -5, y 10. Sizes carry no sign, while both coordinates must have one.
std::optional<WindowGeometry> parse_geometry(std::string_view text) {
    static const std::regex re(R"(^(\d+)x(\d+)([+-]\d+)([+-]\d+)$)");
    std::string s = replace_all(trim(text), "+-", "-");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return std::nullopt;
    // The pattern admits any number of digits, so std::stoi can still throw for a value that does
    // not fit an int.
    try {
        WindowGeometry g;
        g.w = std::stoi(m[1].str());
        g.h = std::stoi(m[2].str());
        g.x = std::stoi(m[3].str());
        g.y = std::stoi(m[4].str());
        return g;
    } catch (...) {
        return std::nullopt;  // out of range
    }
}

// Zero takes a plus sign, which parse_geometry() requires: x 0 and y -5 give "+0-5".
std::string format_geometry(const WindowGeometry& g) {
    auto coord = [](int v) { return v < 0 ? std::to_string(v) : "+" + std::to_string(v); };
    return std::to_string(g.w) + "x" + std::to_string(g.h) + coord(g.x) + coord(g.y);
}

// Parsing and formatting again yields one spelling for equal geometries: "0520x120+-5+010" becomes
// "520x120-5+10".
std::optional<std::string> normalise_geometry_text(std::string_view text) {
    auto g = parse_geometry(text);
    if (!g) return std::nullopt;
    return format_geometry(*g);
}

// Text that does not parse counts as not stored, so a damaged entry leads callers to their default
// placement.
std::optional<std::string> get_window_geometry(std::string_view name) {
    auto v = read_entry("WINDOW_GEOMETRIES", name);
    if (!v) return std::nullopt;
    return normalise_geometry_text(*v);
}

void set_window_geometry(std::string_view name, std::string_view geometry) {
    store_entry("WINDOW_GEOMETRIES", name, std::string(geometry));
}

std::optional<std::string> get_window_state(std::string_view name) {
    auto v = read_entry("WINDOW_STATES", name);
    if (!v) return std::nullopt;
    std::string s = to_lower_ascii(trim(*v));
    if (s == "normal" || s == "maximized" || s == "zoomed") return s;
    return std::nullopt;
}

void set_window_state(std::string_view name, std::string_view state) {
    std::string s = to_lower_ascii(trim(state));
    if (s != "normal" && s != "maximized" && s != "zoomed") s = "normal";
    store_entry("WINDOW_STATES", name, s);
}

// Without a QGuiApplication the metrics stay empty. is_off_screen() and
// clamp_into_virtual_screen() take an empty rectangle as "unknown" and then reject or move
// nothing.
ScreenMetrics screen_metrics() {
    if (metrics_override()) return *metrics_override();
    ScreenMetrics m;
    if (!QGuiApplication::instance()) return m;
    QRect all;
    // A null QRect adds nothing to a union, so the box starts from the first screen. It can have
    // negative coordinates when a monitor lies left of or above the primary one.
    for (QScreen* s : QGuiApplication::screens()) all = all.united(s->geometry());
    m.virtual_screen = all;
    if (QScreen* p = QGuiApplication::primaryScreen()) {
        m.primary_work_area = p->availableGeometry();
        m.primary_screen_size = p->size();
    }
    return m;
}

void set_screen_metrics_override(std::optional<ScreenMetrics> metrics) { metrics_override() = std::move(metrics); }

// With a 1920x1080 screen at 0,0 and margin 20, a window is off-screen from x 1900 on, or when its
// right edge is at 20 or less; at x 1899 it still counts as visible.
bool is_off_screen(const WindowGeometry& g, const QRect& vs, int margin) {
    if (vs.width() <= 0 || vs.height() <= 0) return false;
    const int left = vs.x(), top = vs.y(), right = vs.x() + vs.width(), bottom = vs.y() + vs.height();
    return g.x + g.w <= left + margin || g.x >= right - margin || g.y + g.h <= top + margin ||
           g.y >= bottom - margin;
}

// Tests against the virtual screen, not the primary monitor's work area, so a window on a second
// monitor counts as on-screen.
bool is_off_primary_work_area(std::string_view geometry, int margin) {
    try {
        auto g = parse_geometry(geometry);
        if (!g) return false;
        return is_off_screen(*g, screen_metrics().virtual_screen, margin);
    } catch (...) {
        log_swallowed_exception("Ignored failure in is_off_primary_work_area");
        return false;
    }
}

// A 520x120 window in a 1920x1040 work area at 0,0 gets "520x120+700+460". The std::max keeps a
// window larger than the area at its top-left corner, so the title bar stays reachable.
std::string default_geom_primary_center(int width, int height) {
    const ScreenMetrics m = screen_metrics();
    WindowGeometry g{width, height, 0, 0};
    if (m.primary_work_area && m.primary_work_area->width() > 0) {
        const QRect& wa = *m.primary_work_area;
        g.x = wa.x() + std::max(0, (wa.width() - width) / 2);
        g.y = wa.y() + std::max(0, (wa.height() - height) / 2);
    } else {
        // Without a usable work area the whole primary screen is the base, and here a window
        // larger than the screen gets negative coordinates.
        g.x = m.primary_screen_size.width() / 2 - width / 2;
        g.y = m.primary_screen_size.height() / 2 - height / 2;
    }
    return format_geometry(g);
}

// Missing or unreadable entries are left alone; a readable one that is off-screen is replaced.
void sanitize_saved_geom_or_reset(std::string_view name, std::string_view default_geometry) {
    auto stored = get_window_geometry(name);
    if (stored && is_off_primary_work_area(*stored)) set_window_geometry(name, default_geometry);
}

QPoint clamp_into_virtual_screen(QPoint pos, QSize size, const QRect& vs) {
    if (vs.width() <= 0 || vs.height() <= 0) return pos;
    // For a 520 pixel wide window on a 1920 wide screen at 0 the largest x is 1400. The inner
    // std::max treats an empty size as one pixel; the outer one keeps the upper bound from falling
    // below the lower, which std::clamp requires.
    const int max_x = vs.x() + std::max(0, vs.width() - std::max(1, size.width()));
    const int max_y = vs.y() + std::max(0, vs.height() - std::max(1, size.height()));
    return QPoint(std::clamp(pos.x(), vs.x(), max_x), std::clamp(pos.y(), vs.y(), max_y));
}

std::string window_geometry_text(const QWidget* window) {
    if (!window) return {};
    const QWidget* top = window->window();
    const QPoint p = top->pos();
    return format_geometry(WindowGeometry{top->width(), top->height(), p.x(), p.y()});
}

void set_window_pos_abs(QWidget* window, int x, int y) {
    try {
        if (!window) return;
        window->window()->move(x, y);
    } catch (...) {
        log_swallowed_exception("Ignored failure in set_window_pos_abs");
    }
}

// A second call for the same window does nothing, so the name given first stays in force and no
// second handler stores on destruction.
void track_window_geometry(QWidget* window, std::string_view name) {
    if (!window || tracker_of(window)) return;
    auto* t = new GeometryTracker(window, std::string(name), std::make_shared<std::string>(),
                                  std::make_shared<bool>(true));
    window->installEventFilter(t);
}

void set_store_geometry_on_destroy(QWidget* window, bool store) {
    if (auto* t = tracker_of(window)) *t->store_ = store;
}

std::string last_tracked_geometry(const QWidget* window) {
    auto* t = tracker_of(window);
    return t ? *t->last_ : std::string();
}

// A hidden window may no longer report the place where the user left it, so the tracked text is
// preferred then, with the live geometry as last resort.
void store_window_geometry(const QWidget* window, std::string_view name) {
    if (!window) return;
    std::string text = window->isVisible() ? window_geometry_text(window) : last_tracked_geometry(window);
    if (text.empty()) text = window_geometry_text(window);
    // Keeps the tracker in step, so that its store on destruction does not bring back an older
    // text.
    if (auto* t = tracker_of(window)) *t->last_ = text;
    set_window_geometry(name, text);
}

// The floor sizes apply when the size hints give no usable width or height; they are not a minimum
// for a valid hint. Of a stored geometry just the position is used.
void apply_floor_geometry(QWidget* window, std::string_view name, int floor_width, int floor_height) {
    try {
        if (!window) return;
        QSize natural = window->sizeHint().expandedTo(window->minimumSizeHint());
        int w = natural.width(), h = natural.height();
        if (w < 1 || h < 1) {
            w = floor_width;
            h = floor_height;
        }
        const std::string def = default_geom_primary_center(w, h);
        // Must come before the read below, which then finds the replacement instead of the
        // off-screen entry.
        sanitize_saved_geom_or_reset(name, def);
        window->resize(w, h);
        auto stored = get_window_geometry(name);
        std::optional<WindowGeometry> target;
        if (stored && !is_off_primary_work_area(*stored)) target = parse_geometry(*stored);
        if (!target) target = parse_geometry(def);
        if (target) {
            window->move(target->x, target->y);
            set_window_pos_abs(window, target->x, target->y);
        }
        // Tracking starts after the placement, so the first text recorded is the final position
        // rather than the one before the move.
        track_window_geometry(window, name);
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_floor_geometry");
    }
}

// Falls back to the default for text that does not parse or a window that is off-screen by the
// same 20 pixel rule as is_off_screen(). If the default does not parse either, the window is shown
// with its size and position unchanged.
std::string apply_saved_geometry(QWidget* window, std::string_view name, std::string_view default_geometry) {
    std::string used(default_geometry);
    try {
        if (!window) return used;
        window->hide();
        auto stored = get_window_geometry(name);
        std::string candidate = stored ? *stored : std::string(default_geometry);
        auto g = parse_geometry(candidate);
        if (!g) {
            geom_trace("unreadable geometry " + candidate + ", using " + std::string(default_geometry));
            candidate = std::string(default_geometry);
            g = parse_geometry(candidate);
        } else {
            const QRect vs = screen_metrics().virtual_screen;
            const bool visible = vs.width() <= 0 || vs.height() <= 0 ||
                                 (g->x + g->w > vs.x() + 20 && g->y + g->h > vs.y() + 20 &&
                                  g->x < vs.x() + vs.width() - 20 && g->y < vs.y() + vs.height() - 20);
            if (!visible) {
                geom_trace("off-screen geometry " + candidate + ", using " + std::string(default_geometry));
                candidate = std::string(default_geometry);
                g = parse_geometry(candidate);
            }
        }
        used = candidate;
        if (g) {
            window->resize(g->w, g->h);
            window->move(g->x, g->y);
            const WindowGeometry again = *g;
            QPointer<QWidget> guard(window);
            // Applies the same geometry again 80 ms later, since a window manager may place the
            // window itself when it is first shown. The window is the timer's context and the
            // QPointer is checked too, so closing it earlier is harmless.
            QTimer::singleShot(80, window, [guard, again] {
                if (!guard) return;
                guard->resize(again.w, again.h);
                guard->move(again.x, again.y);
            });
        } else {
            geom_trace("failed to apply " + candidate);
        }
        window->show();
        geom_trace("stored=" + (stored ? *stored : std::string("-")) + " used=" + used +
                   " actual=" + window_geometry_text(window));
    } catch (...) {
        log_swallowed_exception("Ignored failure in apply_saved_geometry");
        geom_trace("failed to apply geometry");
    }
    return used;
}

}  // namespace ludra
