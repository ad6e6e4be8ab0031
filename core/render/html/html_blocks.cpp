// SPDX-License-Identifier: MIT
#include "core/render/html/html_blocks.hpp"

#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_util_p.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

namespace ludra::html {
namespace {

// Rewrites rendered page HTML in separate string passes: markers become captions, product cards or
// bar charts, generated images get a class, shopping thumbnails get a wrapper, and neighbouring
// one-image paragraphs become a grid. The marker passes share replace_markers, which finds the
// segments of one kind and asks a callback for their HTML. Passes share no state and communicate
// through the text alone, so mark_generated_images has to run before apply_image_grid, which looks
// for the class it adds.
constexpr const char* kBarColours[] = {"#6ab0f3", "#f0a868", "#7bc97b", "#d98ec6", "#8d8df0", "#e57373"};

// Marker payloads found in page text are already escaped text; the pieces
// built from them escape what they decode.
using MarkerRender = std::function<std::string(const TextSegment&, bool whole_paragraph)>;

// Works in two passes: the first swaps whole paragraphs that hold just one marker of this kind,
// the second swaps the remaining ones in place. Markers of other kinds are copied through raw, so
// each kind can have its own call. With renders_block set, the callback's output is treated as
// block-level HTML that must not stay inside a paragraph.
std::string replace_markers(std::string_view html_text, SegmentKind kind, const MarkerRender& render,
                            bool renders_block) {
    // A paragraph that holds nothing but the marker is replaced as a whole.
    std::string step1;
    step1.reserve(html_text.size());
    // Start of the input not yet copied to step1. It moves only when a paragraph is replaced, so
    // everything skipped in between is copied in one go later.
    std::size_t plain = 0;
    std::size_t pos = html_text.find("<p>[[LUDRA_");
    while (pos != std::string_view::npos) {
        const std::size_t inner = pos + 3;
        const std::size_t close = html_text.find("</p>", inner);
        if (close == std::string_view::npos) break;
        const auto segs = scan_markers(html_text.substr(inner, close - inner));
        // A paragraph that yields more than one segment, or another kind, stays as it is here and
        // is left to the second pass.
        if (segs.size() == 1 && segs[0].kind == kind) {
            step1.append(html_text.substr(plain, pos - plain));
            step1 += render(segs[0], true);
            plain = close + 4;
        }
        // Continues just behind this opening p tag, so the search always advances, whether or not
        // the paragraph was replaced.
        pos = html_text.find("<p>[[LUDRA_", inner);
    }
    step1.append(html_text.substr(plain));
    if (step1.find("[[LUDRA_") == std::string::npos) return step1;

    // Any other marker in place. A block cannot sit inside a paragraph, so the
    // paragraph is closed before it and reopened after it.
    std::string out;
    out.reserve(step1.size() + 1024);
    int paragraph_depth = 0;
    for_each_piece(step1, {"pre", "code"}, [&](std::string_view piece, bool is_tag, int skip_depth) {
        if (is_tag) {
            if (tag_name(piece) == "p") paragraph_depth += is_closing_tag(piece) ? -1 : 1;
            out.append(piece);
            return;
        }
        // Markers inside pre or code are shown as text there, so they are copied unchanged.
        if (skip_depth > 0 || piece.find("[[LUDRA_") == std::string_view::npos) {
            out.append(piece);
            return;
        }
        for (const auto& seg : scan_markers(piece)) {
            if (seg.kind != kind) {
                out.append(seg.raw);
                continue;
            }
            const std::string block = render(seg, false);
            // With a block B, a paragraph holding "a", the marker and "b" becomes a paragraph "a",
            // then B, then a paragraph "b". An empty result does not split the paragraph; the
            // marker just disappears.
            if (renders_block && paragraph_depth > 0 && !block.empty()) {
                out += "</p>" + block + "<p>";
            } else {
                out += block;
            }
        }
    });
    if (renders_block) {
        // A marker at the edge of a paragraph leaves an empty one behind after the split. The
        // removal covers the whole text, not just the places split above.
        out = replace_all(std::move(out), "<p></p>", "");
        out = replace_all(std::move(out), "<p> </p>", "");
    }
    return out;
}

std::string format_value(double v) {
    // The limit lies below 2^53, so whole numbers in this range are exact in a double and fit long
    // long: 12.0 gives "12". Infinities and NaN fail the first test and never reach the cast.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    // Fifteen significant digits hide binary rounding noise: 0.1 prints as "0.1".
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

struct Piece {
    // A view into the HTML given to pieces_of, which must outlive the pieces.
    std::string_view text;
    bool is_tag;
};

std::vector<Piece> pieces_of(std::string_view html_text) {
    std::vector<Piece> out;
    for_each_piece(html_text, {}, [&](std::string_view piece, bool is_tag, int) { out.push_back({piece, is_tag}); });
    return out;
}

bool is_open(const Piece& p, std::string_view name) { return p.is_tag && !is_closing_tag(p.text) && tag_name(p.text) == name; }
bool is_close(const Piece& p, std::string_view name) { return p.is_tag && is_closing_tag(p.text) && tag_name(p.text) == name; }
bool is_blank(const Piece& p) { return !p.is_tag && trim(p.text).empty(); }

// Escapes the value itself, so callers pass raw text. An empty value gives no div at all, which
// lets product_card join fields without checking them.
std::string field_div(const char* cls, const std::string& value) {
    if (value.empty()) return {};
    return std::string("<div class=\"") + cls + "\">" + escape_html(value) + "</div>";
}

std::string product_image(const ProductItem& item) {
    if (item.img.empty() || !is_safe_image_src(item.img)) return {};
    return "<img src=\"" + escape_attr(item.img) + "\" alt=\"" + escape_attr(item.t) + "\">";
}

// The two layouts differ in content as well as class: a carousel card shows item.c and puts its
// fields straight after the picture, while the other shows item.m, adds item.n to the rating and
// wraps the fields in an info div. Without a search link the card is a div instead of an anchor.
std::string product_card(const ProductItem& item, const char* cls, bool carousel) {
    std::string fields = field_div("ludra-prod-name", item.t) + field_div("ludra-prod-price", item.p);
    fields += carousel ? field_div("ludra-prod-desc", item.c) : field_div("ludra-prod-shop", item.m);
    if (!item.r.empty()) {
        std::string rating = "★" + item.r;
        if (!carousel && !item.n.empty()) rating += " (" + item.n + ")";
        fields += field_div("ludra-prod-rating", rating);
    }
    const std::string body = product_image(item) + (carousel ? fields : "<div class=\"ludra-prod-info\">" + fields + "</div>");
    const std::string link = product_search_link(item);
    if (link.empty()) return std::string("<div class=\"") + cls + "\">" + body + "</div>";
    return std::string("<a class=\"") + cls + " ludra-prod-link\" href=\"" + escape_attr(link) +
           "\" target=\"_blank\" rel=\"noopener\">" + body + "</a>";
}

}  // namespace

// When image_tag yields nothing, the paragraph shows the escaped text of image_mark, so the image
// still leaves a trace on the page.
std::string image_paragraph(const ImageBlock& block) {
    const std::string tag = image_tag(block);
    if (tag.empty()) return "<p>" + escape_html(image_mark(block)) + "</p>";
    return "<p class=\"ludra-image\">" + tag + "</p>";
}

std::string apply_captions(std::string_view html_text) {
    if (html_text.find("[[LUDRA_IMGCAP:") == std::string_view::npos) return std::string(html_text);
    return replace_markers(html_text, SegmentKind::Caption, [](const TextSegment& seg, bool whole) -> std::string {
        const std::string caption = trim(seg.text);
        if (caption.empty()) return {};
        // The caption comes from page text that is already escaped, so it is inserted as is;
        // escaping again would show entities to the reader. Inside other text it becomes a span,
        // which may stay within the paragraph.
        return whole ? "<p class=\"img-source\">" + caption + "</p>" : "<span class=\"img-source\">" + caption + "</span>";
    }, false);
}

// For each generated image, marks the first img tag whose src matches and then stops. Blocks
// without a source are skipped.
std::string mark_generated_images(std::string_view html_text, const std::vector<ImageBlock>& images) {
    std::string out(html_text);
    for (const auto& block : images) {
        if (!block.gen) continue;
        const std::string src = image_source(block);
        if (src.empty()) continue;
        std::size_t pos = 0;
        while ((pos = out.find("<img", pos)) != std::string::npos) {
            const std::size_t end = out.find('>', pos);
            if (end == std::string::npos) break;
            const std::string_view tag = std::string_view(out).substr(pos, end - pos + 1);
            const auto attr = tag_attr(tag, "src");
            // The attribute in the page is escaped but the block's source is not, so an ampersand
            // written as an entity has to be decoded before comparing.
            if (attr && unescape(*attr) == src) {
                const auto cls = tag_attr(tag, "class");
                if (!cls) {
                    out.insert(pos + 4, " class=\"ludra-gen-image\"");
                } else if (std::string_view(*cls).find("ludra-gen-image") == std::string_view::npos) {
                    // The class value is a view into out, so its end is turned into an offset
                    // before insert can move the buffer. A class "a" becomes "a ludra-gen-image".
                    const std::size_t at = std::size_t(cls->data() - out.data()) + cls->size();
                    out.insert(at, " ludra-gen-image");
                }
                // Leaving the loop also matters because the insert may have invalidated tag and
                // the attribute views.
                break;
            }
            pos = end;
        }
    }
    return out;
}

// Run this once per text, as a second run would wrap the same images again. An image wrapped
// before apply_image_grid no longer directly follows its p tag, so it is not gathered into a grid.
std::string wrap_shop_tiles(std::string_view html_text) {
    if (html_text.find(kShoppingThumbnailPrefix) == std::string_view::npos) return std::string(html_text);
    std::string out;
    out.reserve(html_text.size() + 256);
    for_each_piece(html_text, {}, [&](std::string_view piece, bool is_tag, int) {
        if (is_tag && !is_closing_tag(piece) && tag_name(piece) == "img") {
            const auto src = tag_attr(piece, "src");
            if (src && src->find(kShoppingThumbnailPrefix) != std::string_view::npos) {
                out += "<span class=\"shop-tile\">";
                out.append(piece);
                out += "</span>";
                return;
            }
        }
        out.append(piece);
    });
    return out;
}


std::string products_html(const std::vector<ProductItem>& items) {
    if (items.empty()) return {};
    // The first item decides the layout for the whole list. For "hero" and "block" it is also the
    // only item shown; any other value gives a row with every item.
    const std::string& kind = items.front().k;
    if (kind == "hero") return product_card(items.front(), "ludra-prod-hero", false);
    if (kind == "block") return product_card(items.front(), "ludra-prod-block", false);
    std::string out = "<div class=\"ludra-prod-row\">";
    for (const auto& item : items) out += product_card(item, "ludra-prod-card", true);
    out += "</div>";
    return out;
}

std::string chart_html(const ChartSpec& chart) {
    if (chart.cats.empty() || chart.series.empty()) return {};
    // Starting from zero means negative values never set the scale. Infinite values are left out
    // because dividing by one would flatten every finite bar to zero.
    double max = 0;
    for (const auto& s : chart.series) {
        for (const auto& n : s.numbers) {
            if (n && std::isfinite(*n)) max = std::max(max, *n);
        }
    }
    // With no positive number there is nothing to scale by; 1 avoids a division by zero and all
    // bars get width 0.
    if (max <= 0) max = 1;
    std::string out = "<div class=\"ludra-chart\">";
    if (!chart.title.empty()) out += "<div class=\"ludra-chart-title\">" + escape_html(chart.title) + "</div>";
    if (!chart.description.empty()) out += "<div class=\"ludra-chart-desc\">" + escape_html(chart.description) + "</div>";
    out += "<div class=\"ludra-chart-grid\">";
    for (std::size_t row = 0; row < chart.cats.size(); ++row) {
        out += "<span class=\"ludra-chart-label\">" + escape_html(chart.cats[row]) + "</span><div class=\"ludra-chart-bars\">";
        for (std::size_t si = 0; si < chart.series.size(); ++si) {
            const auto& s = chart.series[si];
            double v = 0;
            // A series may be shorter than the category list or have gaps; such cells are drawn as
            // 0.
            if (row < s.numbers.size() && s.numbers[row] && std::isfinite(*s.numbers[row])) v = *s.numbers[row];
            // With a maximum of 40, a value of 10 gives 25.0%. A value of -5 is clamped to width
            // 0, but its printed number stays -5.
            const double pct = std::clamp(v / max * 100.0, 0.0, 100.0);
            out += "<div class=\"ludra-chart-barline\"><span class=\"ludra-chart-bar\" style=\"width:" + one_decimal(pct) +
                   "%;background:" + kBarColours[si % 6] + "\"></span><span class=\"ludra-chart-val\">" +
                   format_value(v) + "</span></div>";
        }
        out += "</div>";
    }
    out += "</div>";
    if (chart.series.size() > 1) {
        out += "<div class=\"ludra-chart-legend\">";
        for (std::size_t si = 0; si < chart.series.size(); ++si) {
            std::string label = chart.series[si].label;
            // The number shown counts from one, so a blank label on the second series reads "Value
            // 2" when the default text is used. Colours use the same index modulo six as the bars,
            // which keeps legend and bars matched.
            if (trim(label).empty()) label = fill(t("render.chart.value", "Value {n}"), {{"n", std::to_string(si + 1)}});
            out += std::string("<span><span class=\"ludra-chart-swatch\" style=\"background:") + kBarColours[si % 6] +
                   "\"></span>" + escape_html(label) + "</span>";
        }
        out += "</div>";
    }
    out += "</div>";
    return out;
}

// The payload was found in page text, so it is escaped; base64 has no
// characters that escaping changes.
std::string apply_products(std::string_view html_text) {
    if (html_text.find("[[LUDRA_PRODUCTS:") == std::string_view::npos) return std::string(html_text);
    return replace_markers(html_text, SegmentKind::Products,
                           [](const TextSegment& seg, bool) { return products_html(decode_products(seg.text)); }, true);
}

std::string apply_charts(std::string_view html_text) {
    if (html_text.find("[[LUDRA_CHART:") == std::string_view::npos) return std::string(html_text);
    return replace_markers(html_text, SegmentKind::Chart, [](const TextSegment& seg, bool) {
        const auto chart = decode_chart(seg.text);
        // A payload that does not decode gives empty text, so the marker vanishes, together with
        // its paragraph if it stood alone there.
        return chart ? chart_html(*chart) : std::string();
    }, true);
}

// Joins two or more neighbouring one-image paragraphs into one grid, provided none of them is a
// generated image or a chart. All other pieces are copied through unchanged.
std::string apply_image_grid(std::string_view html_text, const std::vector<ImageBlock>& images) {
    if (html_text.find("<img") == std::string_view::npos) return std::string(html_text);
    std::set<std::string> chart_sources;
    for (const auto& b : images) {
        if (b.render_as == "chart") {
            const std::string src = image_source(b);
            if (!src.empty()) chart_sources.insert(src);
        }
    }
    const auto pieces = pieces_of(html_text);
    // A one-image paragraph: <p ...>, <img ...>, </p>.
    auto image_para_at = [&](std::size_t i) {
        // The length test comes first, so the function may be asked about any index, even one past
        // the end.
        return i + 2 < pieces.size() && is_open(pieces[i], "p") && is_open(pieces[i + 1], "img") && is_close(pieces[i + 2], "p");
    };
    std::string out;
    out.reserve(html_text.size() + 256);
    std::size_t i = 0;
    while (i < pieces.size()) {
        if (!image_para_at(i)) {
            out.append(pieces[i].text);
            ++i;
            continue;
        }
        std::vector<std::size_t> run{i};
        std::size_t j = i + 3;
        while (true) {
            std::size_t k = j;
            while (k < pieces.size() && is_blank(pieces[k])) ++k;
            // j moves only once another image paragraph is found. Blank text after the last one
            // therefore stays outside the run and is copied later.
            if (!image_para_at(k)) break;
            run.push_back(k);
            j = k + 3;
        }
        bool tile = run.size() >= 2;
        for (std::size_t at : run) {
            const std::string_view img = pieces[at + 1].text;
            const auto cls = tag_attr(img, "class");
            const auto src = tag_attr(img, "src");
            // One generated or chart image rules out the whole run, not just itself.
            if (cls && cls->find("ludra-gen-image") != std::string_view::npos) tile = false;
            if (src && chart_sources.count(unescape(*src)) > 0) tile = false;
        }
        if (!tile) {
            // Copies only the first paragraph and then tries again from the next. For a chart
            // followed by photos A and B, the chart stays a paragraph and A and B still form a
            // grid; for A, B, chart, every attempt includes the chart, so nothing is tiled.
            for (std::size_t k = i; k < i + 3; ++k) out.append(pieces[k].text);
            i += 3;
            continue;
        }
        out += "<div class=\"ludra-img-grid\">";
        for (std::size_t at : run) {
            out += "<span class=\"ludra-img-tile\">";
            // Only the img tag is kept; the p tags around it and the blank text between the
            // paragraphs are dropped.
            out.append(pieces[at + 1].text);
            out += "</span>";
        }
        out += "</div>";
        i = j;
    }
    return out;
}

}  // namespace ludra::html
