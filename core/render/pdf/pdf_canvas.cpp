// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_canvas.hpp"

#include "core/base/logger.hpp"
#include "core/render/pdf/pdf_join_p.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace ludra::pdf {
namespace {

// Documents of fewer pages are written on one thread. Each of the two parts
// carries its own subset of every font (the Japanese one is about 0.9 MB),
// which only pays on long documents, where the second thread saves a tenth
// of the time or more.
constexpr int kMinSplitPages = 200;

// The copies of shared picture surfaces made by one writing thread.
struct ThreadSources;
// Null except on a thread that is writing its share in finish_in_runs. The functions below use it
// to tell whether a shared surface may be used as it is or needs a copy.
thread_local ThreadSources* t_sources = nullptr;

// Registers itself for the current thread while it lives and puts the previous one back at the
// end. It must be created and destroyed on the same thread, like a local variable.
struct ThreadSources {
    // The reference on the original keeps its address from being reused for another surface while
    // it serves as the key.
    std::unordered_map<cairo_surface_t*, cairo_surface_t*> copies;  // original (referenced) -> copy
    // Owned here. A null entry records a font that could not be made.
    std::unordered_map<const void*, cairo_scaled_font_t*> fonts;
    // Set when a picture could not be copied. Drawing goes on, and write_run turns the flag into
    // an error once its pages are done.
    bool failed = false;
    int index;
    ThreadSources* previous;
    explicit ThreadSources(int writer) : index(writer), previous(t_sources) { t_sources = this; }
    ~ThreadSources() {
        t_sources = previous;
        for (auto& [original, copy] : copies) {
            cairo_surface_destroy(copy);
            cairo_surface_destroy(original);
        }
        for (auto& [key, font] : fonts) cairo_scaled_font_destroy(font);
    }
    ThreadSources(const ThreadSources&) = delete;
    ThreadSources& operator=(const ThreadSources&) = delete;
};

using Remake = std::function<cairo_surface_t*()>;
// Cairo tells user data apart by the address of the key, so there must be one object for both
// setting and reading; its content does not matter.
const cairo_user_data_key_t kRemakeKey{};

// A copy made without drawing the original (which would change it): the
// pixels of an image, or a new recording from its maker.
cairo_surface_t* copy_surface(cairo_surface_t* s) {
    if (cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE) {
        const cairo_format_t format = cairo_image_surface_get_format(s);
        const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        // Pictures are complete when made: their pixels are read as they are,
        // without the flush that would count as a change.
        const unsigned char* pixels = cairo_image_surface_get_data(s);
        if (pixels == nullptr) return nullptr;
        cairo_surface_t* copy = cairo_image_surface_create(format, w, h);
        // Equal strides are required because the pixels are copied below as one block of stride *
        // h bytes, padding included.
        if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_stride(copy) != stride) {
            cairo_surface_destroy(copy);
            return nullptr;
        }
        // Cairo asks for a flush before its pixels are touched directly and for a dirty mark
        // afterwards.
        cairo_surface_flush(copy);
        std::memcpy(cairo_image_surface_get_data(copy), pixels, static_cast<std::size_t>(stride) * h);
        cairo_surface_mark_dirty(copy);
        const unsigned char* jpeg = nullptr;
        unsigned long length = 0;
        // Attached JPEG data lets the PDF surface embed the compressed picture instead of the
        // pixels. The bytes are shared, not copied, so the copy holds a reference to the original
        // until it is destroyed.
        cairo_surface_get_mime_data(s, CAIRO_MIME_TYPE_JPEG, &jpeg, &length);
        if (jpeg != nullptr && length > 0) {
            cairo_surface_t* holder = cairo_surface_reference(s);  // owns the JPEG bytes
            if (cairo_surface_set_mime_data(copy, CAIRO_MIME_TYPE_JPEG, jpeg, length,
                                            reinterpret_cast<cairo_destroy_func_t>(cairo_surface_destroy),
                                            holder) != CAIRO_STATUS_SUCCESS)
                cairo_surface_destroy(holder);
        }
        return copy;
    }
    // Other kinds of surface can be copied only when set_source_remake has given them a maker.
    // Null makes source_for_thread record a failure.
    if (auto* remake = static_cast<Remake*>(cairo_surface_get_user_data(s, &kRemakeKey))) return (*remake)();
    return nullptr;
}

}  // namespace

// One mutex for the whole process. Writer::page holds it while the footer is drawn, so two writing
// threads do not run the footer at the same time.
std::mutex& pango_draw_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller owns one reference to what is returned and must release it. Outside a split write
// that is the shared surface itself. On a writing thread it is a copy, remembered for later pages
// when `keep` is set and otherwise left to the caller alone. Null means there is nothing to draw.
cairo_surface_t* source_for_thread(cairo_surface_t* shared, bool keep) {
    if (shared == nullptr) return nullptr;
    if (t_sources == nullptr) return cairo_surface_reference(shared);
    if (keep) {
        auto it = t_sources->copies.find(shared);
        if (it != t_sources->copies.end()) return cairo_surface_reference(it->second);
    }
    cairo_surface_t* copy = copy_surface(shared);
    if (copy == nullptr || cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
        if (copy) cairo_surface_destroy(copy);
        t_sources->failed = true;
        return nullptr;
    }
    if (!keep) return copy;
    // The map takes over the copy's first reference, and the caller gets a second one below, so
    // releasing it leaves the remembered copy alive.
    t_sources->copies.emplace(cairo_surface_reference(shared), copy);
    return cairo_surface_reference(copy);
}

// 0 for the thread that called finish, 1 for the second one, -1 outside a split write.
int page_writer_index() { return t_sources ? t_sources->index : -1; }

// The returned font is borrowed: it belongs to the thread's map and lives until the run ends. Null
// outside a split write, or when `make` failed. The key must stand for the same font throughout
// the run.
cairo_scaled_font_t* font_for_thread(const void* key, const std::function<cairo_scaled_font_t*()>& make) {
    if (t_sources == nullptr) return nullptr;
    auto it = t_sources->fonts.find(key);
    if (it != t_sources->fonts.end()) return it->second;
    cairo_scaled_font_t* font = make();
    if (font != nullptr && cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) {
        cairo_scaled_font_destroy(font);
        font = nullptr;
    }
    // A failure is stored as well, so `make` is not tried again on each use.
    t_sources->fonts.emplace(key, font);
    return font;
}

// Both writing threads may copy the same surface at once, so `remake` must stand being called from
// two threads at the same time and must return a new surface on each call.
void set_source_remake(cairo_surface_t* surface, std::function<cairo_surface_t*()> remake) {
    auto* holder = new Remake(std::move(remake));
    // On success cairo deletes the holder together with the surface; on failure it does not take
    // it over, so it is deleted here.
    if (cairo_surface_set_user_data(surface, &kRemakeKey, holder,
                                    [](void* p) { delete static_cast<Remake*>(p); }) != CAIRO_STATUS_SUCCESS)
        delete holder;
}

void set_source(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void rounded_rect_path(cairo_t* cr, double x, double y0, double w, double h, double r) {
    // The radius is held to half the shorter side: a box of 100 by 10 with radius 8 is drawn with
    // 5, as a pill. Negative sizes end up at 0.
    r = std::max(0.0, std::min({r, w / 2, h / 2}));
    // Without a new sub-path, cairo would join the current point to the start of the first arc
    // with a line.
    cairo_new_sub_path(cr);
    if (r <= 0) {
        cairo_rectangle(cr, x, y0, w, h);
        return;
    }
    constexpr double kPi = 3.14159265358979323846;
    cairo_arc(cr, x + w - r, y0 + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y0 + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y0 + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y0 + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

namespace {
// Attribute text of a link tag: the address in single quotes with quotes and
// backslashes escaped.
std::string link_attributes(const std::string& uri, double x, double y0, double w, double h) {
    std::string a = "uri='";
    for (char c : uri) {
        // An unescaped quote would end the address early and spoil the attributes after it: it's
        // is written as it\'s.
        if (c == '\'' || c == '\\') a += '\\';
        a += c;
    }
    char rect[160];
    std::snprintf(rect, sizeof rect, "' rect=[%.2f %.2f %.2f %.2f]", x, y0, w, h);
    a += rect;
    return a;
}

// Cairo calls this with each piece of output as it is produced; the closure is the string in which
// the document collects.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

// One PDF being written: a cairo surface whose bytes collect in a string.
class Canvas::Writer {
public:
    Writer(const Geometry& g, const std::string& title) {
        // Cairo keeps the address of out_, so a Writer must stay where it was made; the deleted
        // copy operations also rule out moving it.
        pdf_ = cairo_pdf_surface_create_for_stream(append_to_string, &out_, g.page_w, g.page_h);
        // Cairo reports failure through a surface in an error state. It is released by hand
        // because the destructor does not run when a constructor throws.
        if (cairo_surface_status(pdf_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(pdf_);
            pdf_ = nullptr;
            throw std::runtime_error("PDF surface could not be created");
        }
        cairo_pdf_surface_set_metadata(pdf_, CAIRO_PDF_METADATA_TITLE, title.c_str());
        cairo_pdf_surface_set_metadata(pdf_, CAIRO_PDF_METADATA_CREATOR, "Ludra");
        cr_ = cairo_create(pdf_);
    }
    // Only has work when close() was not reached. Destroying the surface may still write output,
    // and out_ is alive for that, since members go after this body.
    ~Writer() {
        if (cr_) cairo_destroy(cr_);
        if (pdf_) cairo_surface_destroy(pdf_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    cairo_t* cr() const { return cr_; }

    // Draws a page with its links and its footer, and starts the next one.
    void page(const Page& page, int number, int total, const FooterFn& footer) {
        // In Stream mode the steps were drawn when draw() was called, so the list is empty here
        // and only the links, the footer and the page end remain.
        for (const auto& step : page.steps) step(cr_);
        for (const Link& l : page.links) {
            const std::string attrs = link_attributes(l.uri, l.x, l.y, l.w, l.h);
            // Nothing is drawn between begin and end, so the area comes only from the rect in the
            // attributes.
            cairo_tag_begin(cr_, CAIRO_TAG_LINK, attrs.c_str());
            cairo_tag_end(cr_, CAIRO_TAG_LINK);
        }
        if (footer) {
            std::lock_guard lock(pango_draw_mutex());
            // Save and restore keep the footer's colours, fonts and position changes from reaching
            // the next page, which uses the same context.
            cairo_save(cr_);
            footer(cr_, number, total);
            cairo_restore(cr_);
        }
        cairo_show_page(cr_);
    }

    // Ends the document: its bytes, or an exception.
    std::string close() {
        // Errors of a cairo context stick, so one look at the end covers all the drawing. It has
        // to be read before the context is destroyed.
        cairo_status_t status = cairo_status(cr_);
        cairo_destroy(cr_);
        cr_ = nullptr;
        // Finishing writes the rest of the document, so only the surface status after it tells
        // whether the output is complete.
        cairo_surface_finish(pdf_);
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(pdf_);
        cairo_surface_destroy(pdf_);
        pdf_ = nullptr;
        if (status != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error(std::string("PDF could not be written: ") + cairo_status_to_string(status));
        return std::move(out_);
    }

private:
    std::string out_;
    cairo_surface_t* pdf_ = nullptr;
    cairo_t* cr_ = nullptr;
};

Canvas::Canvas(const Geometry& geometry, DrawObserver observer, CanvasMode mode)
    : g_(geometry), observer_(std::move(observer)), mode_(mode) {
    start_page();
}

Canvas::~Canvas() = default;

void Canvas::start_page() {
    // The finished page is written before the new one is added. Its emptied entry stays in the
    // list, so the page count keeps rising. On the constructor's call there is no stream yet and
    // nothing is written.
    if (mode_ == CanvasMode::Stream && stream_ && !pages_.empty()) {
        Page done = std::move(pages_.back());
        stream_->page(done, page() + 1, stream_total_, stream_footer_);
    }
    pages_.emplace_back();
    // An open clip is not set again for the new page: it lives on in the cairo context. Such a
    // page can only be drawn right after the one before it, which finish_in_runs relies on.
    pages_.back().clipped = !clips_.empty();
    y = g_.top;
    used_ = false;
}

void Canvas::new_page() {
    if (!used_) {  // nothing on this page yet: stay on it
        y = g_.top;
        return;
    }
    // The hook runs while the old page is still current, so it can finish things there before the
    // new page begins.
    if (page_break_hook_) page_break_hook_();
    start_page();
}

// Returns the hook that was set before, so that a caller can put it back when done.
Canvas::PageBreakHook Canvas::set_page_break_hook(PageBreakHook hook) {
    std::swap(hook, page_break_hook_);
    return hook;
}

void Canvas::need(double h) {
    // The small margin keeps rounding errors from pushing out content that just fits. Something
    // taller than a page is not split: after the break, or on an unused page, it simply starts at
    // the top.
    if (y + h > g_.bottom + 1e-6) new_page();
}

void Canvas::draw(DrawStep step) {
    // Set in all three modes, so that page breaks fall in the same places when a canvas only
    // counts.
    used_ = true;
    switch (mode_) {
    case CanvasMode::Keep:
        // Kept steps run later, in finish(), possibly on another thread, and a second time when
        // the split write is given up. They must own what they capture and leave it fit for
        // another run.
        pages_.back().steps.push_back(std::move(step));
        break;
    case CanvasMode::Stream:
        // Before begin_stream there is no context, and the step is dropped.
        if (stream_) step(stream_->cr());
        break;
    case CanvasMode::Count:
        break;
    }
}

void Canvas::push_clip(double x, double y0, double w, double h) {
    draw([=](cairo_t* cr) {
        cairo_save(cr);
        cairo_new_path(cr);
        cairo_rectangle(cr, x, y0, w, h);
        cairo_clip(cr);
    });
    Rect r{x, y0, w, h};
    // Cairo narrows a nested clip to the overlap, and clips_ follows for report(): x 0 to 100 with
    // x 50 to 150 inside it leaves 50 to 100. Clips that do not meet give a size of 0, so nothing
    // within them is reported.
    if (!clips_.empty()) {
        const Rect& c = clips_.back();
        const double x0 = std::max(r.x, c.x), y1 = std::max(r.y, c.y);
        const double x2 = std::min(r.x + r.w, c.x + c.w), y2 = std::min(r.y + r.h, c.y + c.h);
        r = Rect{x0, y1, std::max(0.0, x2 - x0), std::max(0.0, y2 - y1)};
    }
    clips_.push_back(r);
}

void Canvas::pop_clip() {
    // Without an open clip no restore is issued, as cairo would put the context into an error
    // state for one without a matching save.
    if (clips_.empty()) return;
    clips_.pop_back();
    draw([](cairo_t* cr) { cairo_restore(cr); });
}

void Canvas::report(double x, double top, double w, double h, std::string_view what) {
    // Counts the page as used even without an observer or when the box is clipped away, so
    // observing does not change the page breaks.
    used_ = true;
    if (!observer_) return;
    if (!clips_.empty()) {
        const Rect& c = clips_.back();
        const double x0 = std::max(x, c.x), y0 = std::max(top, c.y);
        const double x1 = std::min(x + w, c.x + c.w), y1 = std::min(top + h, c.y + c.h);
        if (x1 <= x0 || y1 <= y0) return;  // clipped away
        x = x0;
        top = y0;
        w = x1 - x0;
        h = y1 - y0;
    }
    observer_(DrawnBox{page(), x, top, w, h, what});
}

// Reports for a page other than the current one: the box is passed on as given, without the clips,
// and the page is not marked as used.
void Canvas::report_on(int page_index, double x, double top, double w, double h, std::string_view what) const {
    if (observer_) observer_(DrawnBox{page_index, x, top, w, h, what});
}

void Canvas::fill_rounded(double x, double y0, double w, double h, double r, const Colour& c, std::string_view what) {
    // Captures by value copy the colour as well, since the step may run long after this call has
    // returned.
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y0, w, h, r);
        set_source(cr, c);
        cairo_fill(cr);
    });
    report(x, y0, w, h, what);
}

void Canvas::stroke_rounded(double x, double y0, double w, double h, double r, double line_width, const Colour& c) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y0, w, h, r);
        set_source(cr, c);
        cairo_set_line_width(cr, line_width);
        cairo_stroke(cr);
    });
    report(x, y0, w, h, "border");
}

void Canvas::fill_rect(double x, double y0, double w, double h, const Colour& c, std::string_view what) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        cairo_rectangle(cr, x, y0, w, h);
        set_source(cr, c);
        cairo_fill(cr);
    });
    report(x, y0, w, h, what);
}

void Canvas::line(double x0, double y0, double x1, double y1, double width, const Colour& c) {
    draw([=](cairo_t* cr) {
        cairo_new_path(cr);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        set_source(cr, c);
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    });
    // The box takes in the line width above and below: a horizontal line at y 100 of width 2 is
    // reported from 99 with height 2.
    report(std::min(x0, x1), std::min(y0, y1) - width / 2, std::fabs(x1 - x0), std::fabs(y1 - y0) + width, "line");
}


void Canvas::link(double x, double y0, double w, double h, const std::string& uri) {
    if (uri.empty() || w <= 0 || h <= 0) return;
    // Links wait on the page in Stream mode too, because Writer::page writes them when the page
    // ends.
    if (mode_ != CanvasMode::Count) pages_.back().links.push_back(Link{x, y0, w, h, uri});
    report(x, y0, w, h, "link");
}

// Has to be called before anything is drawn in Stream mode. The total must be known by then, as
// each footer is written while later pages are still to come. A second call, or one in another
// mode, does nothing.
void Canvas::begin_stream(const std::string& title, int total, FooterFn footer) {
    if (mode_ != CanvasMode::Stream || stream_) return;
    stream_total_ = total;
    stream_footer_ = std::move(footer);
    stream_ = std::make_unique<Writer>(g_, title);
}

std::optional<std::string> Canvas::finish_in_runs(const std::string& title, const FooterFn& footer) {
    // An observer hears of the footers in page order, from one thread.
    const int total = page_count();
    // No value tells finish() to write on one thread. Each such return leaves pages_ complete, so
    // nothing is lost by trying.
    if (writers_ < 2 || observer_ || total < kMinSplitPages) return std::nullopt;
    // Units of pages written in one go: a page that starts inside a clip
    // opened on the page before goes with that page.
    std::vector<int> units;  // the first page of each, then the end
    for (int i = 0; i < total; ++i)
        if (i == 0 || !pages_[static_cast<std::size_t>(i)].clipped) units.push_back(i);
    // Unit u covers the pages from units[u] up to units[u + 1]. Five pages with only page 2
    // clipped give 0, 1, 3, 4, 5: four units, the second holding pages 1 and 2.
    units.push_back(total);
    // This thread takes units from the front, the other from the back, until
    // they meet: the work halves whatever the pages hold.
    std::mutex take_mutex;
    int front = 0, back = static_cast<int>(units.size()) - 1;
    // Hands out a unit number, or -1 when none is left. With four units the front gets 0, 1 and so
    // on, the back 3, 2 and so on; the lock keeps a unit from being given twice.
    auto take = [&](bool from_back) {
        std::lock_guard lock(take_mutex);
        if (front >= back) return -1;
        return from_back ? --back : front++;
    };
    // Each run writes only its own slot, and the slots are read after the join, so they need no
    // lock.
    std::string bytes[2];
    std::vector<int> places[2];
    std::exception_ptr errors[2];
    auto write_run = [&](int r) {
        try {
            // Declared before the writer so that it is destroyed after it: the copied surfaces and
            // fonts outlive the document that uses them.
            ThreadSources sources(r);
            Writer writer(g_, title);
            for (int u = take(r == 1); u >= 0; u = take(r == 1)) {
                for (int i = units[static_cast<std::size_t>(u)]; i < units[static_cast<std::size_t>(u) + 1]; ++i) {
                    writer.page(pages_[static_cast<std::size_t>(i)], i + 1, total, footer);
                    // Records which page of the document each written page is. Run 1 takes its
                    // units from the back, so its list does not rise evenly, and join_pdf_parts
                    // needs it to restore the order.
                    places[r].push_back(i);
                }
            }
            // Checked before the part is closed, since a page with a missing picture must not end
            // up in the result.
            if (sources.failed) throw std::runtime_error("a picture could not be copied for its thread");
            if (!places[r].empty()) bytes[r] = writer.close();
        } catch (...) {
            // An exception leaving the second thread's function would end the program.
            errors[r] = std::current_exception();  // handed to the thread that started the runs
        }
    };
    std::thread other;
    try {
        other = std::thread(write_run, 1);
    } catch (const std::system_error& e) {
        log_warning("PDF pages are written on one thread: no thread could be started", {{"error", e.what()}});
        return std::nullopt;
    }
    // This thread does run 0 itself. As write_run catches everything, the join below is always
    // reached.
    write_run(0);
    other.join();
    for (const auto& error : errors) {
        if (!error) continue;
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            // Lack of memory is passed on to the caller; other errors lead to a new attempt on one
            // thread.
            throw;
        } catch (const std::exception& e) {
            log_warning("PDF pages are written again on one thread", {{"error", e.what()}});
            return std::nullopt;
        } catch (...) {
            log_warning("PDF pages are written again on one thread", {{"error", "unknown"}});
            return std::nullopt;
        }
    }
    std::vector<PdfPart> parts;
    for (int r = 0; r < 2; ++r)
        if (!places[r].empty()) parts.push_back(PdfPart{bytes[r], std::move(places[r])});
    auto joined = join_pdf_parts(parts);
    if (!joined) {
        log_warning("PDF parts could not be joined; the pages are written again on one thread");
        return std::nullopt;
    }
    // Only now can the drawing steps be freed: until the join succeeded, the single-thread path
    // might still have needed them. The entries stay, so the page count holds.
    for (auto& p : pages_) p = Page{};
    return joined;
}

std::string Canvas::finish(const std::string& title, const FooterFn& footer) {
    switch (mode_) {
    case CanvasMode::Count:
        return {};
    case CanvasMode::Stream: {
        if (!stream_) throw std::runtime_error("PDF stream was not started");
        // start_page writes a page only when the next one begins, so the last page is still
        // waiting here.
        Page last = std::move(pages_.back());
        stream_->page(last, page() + 1, stream_total_, stream_footer_);
        std::string bytes = stream_->close();
        stream_.reset();
        return bytes;
    }
    case CanvasMode::Keep:
        break;
    }
    if (auto joined = finish_in_runs(title, footer)) return std::move(*joined);
    Writer writer(g_, title);
    const int total = page_count();
    for (int i = 0; i < total; ++i) {
        // Moving the page out frees its steps and pictures before the next page is drawn. It also
        // empties the canvas, so finish() can give the document only once.
        Page page = std::move(pages_[static_cast<std::size_t>(i)]);  // freed page by page
        writer.page(page, i + 1, total, footer);
    }
    return writer.close();
}

}  // namespace ludra::pdf
