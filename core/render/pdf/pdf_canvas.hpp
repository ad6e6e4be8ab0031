// SPDX-License-Identifier: MIT
// The page flow of the PDF renderer: a cursor runs down the page, elements ask
// for the room they need, and a new page starts when it is missing. Each page
// keeps a list of drawing steps that run when the document is written, once
// the page count for the footers is known. Every drawing reports its box to
// an optional observer, which the tests use to check that nothing leaves the
// page.
#pragma once

#include "core/render/pdf/pdf_settings.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_scaled_font cairo_scaled_font_t;

namespace ludra::pdf {

struct DrawnBox {
    int page = 0;  // 0-based
    double x = 0, y = 0, w = 0, h = 0;
    std::string_view what;  // "text", "box", "line", "image", "emoji", "link", "footer", ...
};
using DrawObserver = std::function<void(const DrawnBox&)>;

// One drawing step of a page, run against the PDF page when it is written.
using DrawStep = std::function<void(cairo_t*)>;
using FooterFn = std::function<void(cairo_t*, int page, int total)>;

enum class CanvasMode {
    Keep,    // pages keep their steps until finish() writes them (one pass)
    Count,   // steps are dropped: a pass that only counts the pages
    Stream,  // steps go straight onto the PDF page (a second pass that knows the page count)
};

class Canvas {
public:
    Canvas(const Geometry& geometry, DrawObserver observer, CanvasMode mode = CanvasMode::Keep);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    const Geometry& geometry() const { return g_; }
    int page() const { return static_cast<int>(pages_.size()) - 1; }
    int page_count() const { return static_cast<int>(pages_.size()); }
    bool observing() const { return static_cast<bool>(observer_); }
    CanvasMode mode() const { return mode_; }

    double y = 0;  // the cursor

    // Starts a new page unless `h` fits below the cursor. A page that holds
    // nothing yet is kept (no empty pages).
    void need(double h);
    void new_page();
    void down(double dy) { y += dy; }
    double room() const { return g_.bottom - y; }
    bool page_blank() const { return !used_; }

    // Called when a used page is left for a new one, before the switch (the
    // cursor still on the old page): frames that run down several pages draw
    // their part of the page there. Returns the hook it replaces.
    using PageBreakHook = std::function<void()>;
    PageBreakHook set_page_break_hook(PageBreakHook hook);

    // Adds a drawing step to the current page. Steps save and restore the
    // cairo state they change.
    void draw(DrawStep step);

    // Clips the following drawing to a rectangle until pop_clip(); reported
    // boxes are cut to it as well.
    void push_clip(double x, double y, double w, double h);
    void pop_clip();

    void report(double x, double y, double w, double h, std::string_view what);
    // Reports a box on a given page without touching the page flow (footers).
    void report_on(int page, double x, double y, double w, double h, std::string_view what) const;

    // Drawing helpers; each reports its box.
    void fill_rounded(double x, double y, double w, double h, double r, const Colour& c,
                      std::string_view what = "box");
    void stroke_rounded(double x, double y, double w, double h, double r, double line_width, const Colour& c);
    void fill_rect(double x, double y, double w, double h, const Colour& c, std::string_view what = "box");
    void line(double x0, double y0, double x1, double y1, double width, const Colour& c);
    // A link annotation over the rectangle.
    void link(double x, double y, double w, double h, const std::string& uri);

    // Stream mode: the document's title, its page count and its footer; call
    // before anything is drawn.
    void begin_stream(const std::string& title, int total, FooterFn footer);

    // Keep mode: how many threads may write the pages, 1 (the default) or 2.
    // With 2, a long document's pages are written by this thread from the
    // front and by a second one from the back, each into a PDF of its own,
    // until they meet; the two are joined. When that fails, the pages are
    // written again on this thread alone.
    void set_writers(std::size_t writers) { writers_ = writers; }

    // Writes the document: the title, then each page with its footer drawn by
    // `footer(cr, page_number, page_total)`. Returns the PDF bytes (nothing in
    // Count mode; Stream mode uses the footer given to begin_stream).
    std::string finish(const std::string& title, const FooterFn& footer);

private:
    class Writer;
    void start_page();
    // The pages written on two threads and joined; nothing when that failed.
    std::optional<std::string> finish_in_runs(const std::string& title, const FooterFn& footer);
    struct Link {
        double x, y, w, h;
        std::string uri;
    };
    struct Page {
        std::vector<DrawStep> steps;
        std::vector<Link> links;
        bool clipped = false;  // starts inside a clip pushed on an earlier page
    };
    Geometry g_;
    DrawObserver observer_;
    CanvasMode mode_;
    std::vector<Page> pages_;
    bool used_ = false;
    PageBreakHook page_break_hook_;
    struct Rect {
        double x, y, w, h;
    };
    std::vector<Rect> clips_;
    std::size_t writers_ = 1;
    // The PDF being written in Stream mode (from begin_stream).
    std::unique_ptr<Writer> stream_;
    int stream_total_ = 0;
    FooterFn stream_footer_;
};

// While the pages are written on several threads, pango's fonts and layouts
// are shared by the pages of all of them: a step holds this lock while pango
// draws (a small part of the writing; cairo's page output runs unlocked).
std::mutex& pango_draw_mutex();

// The surface a step paints from: `shared` itself, or while the pages are
// written on several threads, this thread's own copy of it (cairo notes on a
// source surface what it made of it, which two threads must not do at once).
// With `keep` the copy serves this thread's later pages too (pictures that
// live as long as the document); without, it is made for this one use.
// Returns a new reference, or null when no copy could be made: the run then
// fails and the document is written on one thread.
cairo_surface_t* source_for_thread(cairo_surface_t* shared, bool keep = true);

// How to make another copy of a recording surface, which cannot be copied
// without drawing it.
void set_source_remake(cairo_surface_t* surface, std::function<cairo_surface_t*()> remake);

// While the pages are written on several threads: this thread's number
// among them (0, 1); -1 otherwise.
int page_writer_index();
// This thread's own cairo font for `key` (a pango font), made by `make` on
// first use, while the pages are written on several threads: cairo lets one
// thread at a time use a font, and both would draw mostly with the same
// few. Null when `make` fails. Borrowed.
cairo_scaled_font_t* font_for_thread(const void* key, const std::function<cairo_scaled_font_t*()>& make);

void set_source(cairo_t* cr, const Colour& c);
// A rounded rectangle as the current path's new sub-path.
void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r);

}  // namespace ludra::pdf
