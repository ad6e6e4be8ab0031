// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_render.hpp"

#include "core/render/message_time.hpp"

#include "core/base/fs_util.hpp"
#include "core/render/brand_assets.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/model/markers.hpp"
#include "core/render/pdf/pdf_document_p.hpp"
#include "core/render/pdf/pdf_fonts.hpp"
#include "core/render/pdf/pdf_math_p.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/base/text_util.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>

namespace ludra {
namespace {

using namespace pdf;

// The assistant logo from the brand asset folder beside the program.
std::shared_ptr<Picture> load_logo() {
    for (const auto& folder : brand_asset_folders()) {
        for (const char* name : {"claude-spark.png", "claude-spark.svg"}) {
            std::error_code ec;
            const auto path = folder / name;
            if (!std::filesystem::is_regular_file(path, ec)) continue;
            if (auto bytes = read_file(path)) {
                if (auto pic = decode_picture(*bytes, 256)) return pic;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> meta_lines(const RenderArgs& args, const SettingsSnapshot& settings) {
    std::vector<std::string> lines;
    const BodyHeaderOptions opts = body_header_options(settings);
    if (opts.include_timestamp) lines.push_back(t("meta.saved_at", "Saved at:") + " " + args.ts);
    if (opts.include_url) lines.push_back(t("meta.url", "URL:") + " " + address_text(args.url, args.is_temporary_chat));
    if (opts.include_tags && args.tags && !trim(*args.tags).empty())
        lines.push_back(t("meta.tags", "Tags:") + " " + *args.tags);
    return lines;
}

void draw_footer(Doc& d, cairo_t* cr, int page, int total) {
    TextStyle style = d.style(8);
    auto draw = [&](const std::string& text, bool right) {
        RichText rich = plain_rich(d.text.fonts(), text);
        PangoLayout* layout = d.text.make_layout(rich, 0, rich.text.size(), 0, style, false);
        PangoRectangle ink{}, logical{};
        pango_layout_get_extents(layout, &ink, &logical);
        const double w = logical.width / double(PANGO_SCALE);
        const double x = right ? d.g.right - w : d.g.left;
        set_source(cr, d.theme.footer);
        cairo_move_to(cr, x, d.g.footer_baseline);
        pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
        cairo_new_path(cr);
        d.canvas.report_on(page - 1, x + ink.x / double(PANGO_SCALE),
                           d.g.footer_baseline + (ink.y - pango_layout_get_baseline(layout)) / double(PANGO_SCALE),
                           ink.width / double(PANGO_SCALE), ink.height / double(PANGO_SCALE), "footer");
        g_object_unref(layout);
    };
    draw("Saved with Ludra", false);
    draw(std::to_string(page) + " / " + std::to_string(total), true);
}

}  // namespace

namespace {

// Documents up to this much text keep their pages until the end (one pass);
// longer ones are laid out twice (count, then write page by page) so that
// memory stays bounded.
constexpr std::size_t kOnePassBytes = 2 * 1024 * 1024;

std::size_t text_bytes(const RenderArgs& args) {
    std::size_t n = args.title.size();
    if (!args.messages) return n;
    for (const auto& m : *args.messages) {
        n += m.text.size();
        for (const auto& c : m.code_blocks) n += c.body.size();
    }
    return n;
}

// Messages from `first` on are laid out ahead by a helper thread when the
// document is big enough to gain from it (below this, starting the thread
// and its fonts costs more than it saves).
constexpr std::size_t kHelperMinBytes = 256 * 1024;

std::size_t message_bytes(const MessageRecord& m) {
    std::size_t n = m.text.size();
    for (const auto& c : m.code_blocks) n += c.body.size();
    return n;
}

// Index of the message where the second half of the text starts.
std::size_t half_point(const MessageList& messages) {
    std::size_t total = 0;
    for (const auto& m : messages) total += message_bytes(m);
    std::size_t acc = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (acc >= total / 2) return i;
        acc += message_bytes(messages[i]);
    }
    return messages.size();
}

std::size_t page_writers(const PdfRenderOptions& options) {
    if (options.page_writers > 0) return options.page_writers;
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

void draw_one(Doc& d, const MessageRecord& m, MessageFlow& flow) {
    try {
        draw_message(d, m, flow);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        draw_failed_part(d, "message", e);
    }
}

// The helper: lays out messages [first, end) on a counting canvas with its
// own fonts and records every paragraph's lines. Its objects must outlive the
// document, whose pages draw those lines.
struct LayoutHelper {
    std::thread thread;
    std::unique_ptr<Canvas> canvas;
    std::unique_ptr<TextEngine> text;
    ShapeCache cache;  // destroyed first: its lines use the engine's context and emoji pictures

    void start(const RenderArgs& args, std::size_t first, const Geometry& g, const Theme& theme,
               const std::string& ttf_path, ImageLoader& images, const std::shared_ptr<Picture>& logo, bool english,
               bool message_time, MathPictures* math) {
        thread = std::thread([=, this, &args, &g, &theme, &images] {
            try {
                const FontSet& fonts = pdf_font_set(ttf_path);  // this thread's font map
                canvas = std::make_unique<Canvas>(g, nullptr, CanvasMode::Count);
                text = std::make_unique<TextEngine>(fonts, *canvas, theme, g.body);
                text->set_shape_cache(&cache, nullptr);
                Doc d{g, theme, *canvas, *text, images, english, logo, message_time};
                d.math = math;
                MessageFlow flow;
                for (std::size_t i = first; i < args.messages->size(); ++i) draw_one(d, (*args.messages)[i], flow);
            } catch (...) {
                log_swallowed_exception_once("pdf.helper", "PDF layout helper stopped");
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~LayoutHelper() { join(); }
};

}  // namespace

std::string render_pdf_bytes(const RenderArgs& args, const PdfRenderOptions& options) {
    if (!pdf_output_available()) throw PdfSupportError();
    const auto snapshot = settings_of(args);
    const PdfSettings settings = read_pdf_settings(*snapshot);
    const Geometry geometry = make_geometry(settings);
    const Theme& theme = edition_theme();
    const FontSet& fonts = pdf_font_set(settings.ttf_path);
    ImageLoader images(options.fetcher);
    const std::shared_ptr<Picture> logo = load_logo();
    const bool english = get_lang() == "en";
    const bool message_time = include_message_time(*snapshot);
    const std::string title = is_valid_utf8(args.title) ? args.title : sanitize_utf8(args.title);

    // The save's formulas (or this document's own, queued all at once),
    // drawn once for every pass.
    const auto math_cache = math::cache_or_new(args.math);
    if (!args.math && args.messages) math_cache->prefetch(*args.messages);
    MathPictures math(math_cache, theme.text);

    // Declared before the passes: its lines are drawn by them.
    LayoutHelper helper;
    auto pass = [&](CanvasMode mode, DrawObserver observer, int total) {
        Canvas canvas(geometry, std::move(observer), mode);
        TextEngine text(fonts, canvas, theme, geometry.body);
        Doc d{geometry, theme, canvas, text, images, english, logo, message_time};
        d.math = &math;
        auto footer = [&](cairo_t* cr, int page, int pages) { draw_footer(d, cr, page, pages); };
        if (mode == CanvasMode::Stream) canvas.begin_stream(title, total, footer);
        if (mode == CanvasMode::Keep) canvas.set_writers(page_writers(options));

        // One pass over a long conversation: a helper lays out the second
        // half while this thread does the first, then the page flow goes on
        // with the helper's lines.
        std::size_t helper_from = SIZE_MAX;
        if (mode == CanvasMode::Keep && options.layout_helper && args.messages && text_bytes(args) >= kHelperMinBytes) {
            helper_from = half_point(*args.messages);
            if (helper_from > 0 && helper_from < args.messages->size())
                helper.start(args, helper_from, geometry, theme, settings.ttf_path, images, logo, english, message_time,
                             &math);
        }
        draw_document_head(d, args.title, meta_lines(args, *snapshot));
        MessageFlow flow;
        if (args.messages) {
            for (std::size_t i = 0; i < args.messages->size(); ++i) {
                if (i == helper_from) {
                    helper.join();  // everything it made is now visible here
                    text.set_shape_cache(nullptr, &helper.cache);
                }
                draw_one(d, (*args.messages)[i], flow);
            }
        }
        const int pages = canvas.page_count();
        std::string bytes = canvas.finish(title, footer);
        return std::make_pair(pages, std::move(bytes));
    };

    if (text_bytes(args) <= kOnePassBytes) return pass(CanvasMode::Keep, options.observer, 0).second;
    const int total = pass(CanvasMode::Count, nullptr, 0).first;
    auto [pages, bytes] = pass(CanvasMode::Stream, options.observer, total);
    if (pages != total)
        log_warning("PDF page count changed between passes", {{"first", std::to_string(total)}, {"second", std::to_string(pages)}});
    return std::move(bytes);
}

bool render_pdf(const RenderArgs& args, const std::filesystem::path& out, const PdfRenderOptions& options) {
    const std::string bytes = render_pdf_bytes(args, options);
    write_file_atomic(out, bytes);
    return true;
}

bool pdf_output_available() { return pdf_fonts_usable(); }

bool has_pdf_support() { return pdf_output_available(); }

}  // namespace ludra
