// SPDX-License-Identifier: MIT
#include "core/render/html/html_math_p.hpp"

#include "core/render/html/html_util_p.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_detect.hpp"
#include "core/model/message_model.hpp"
#include "core/base/text_util.hpp"

namespace ludra::html {
namespace {

// Takes formulas out of a message before conversion and puts them back in the finished HTML.
// hold_math appends each one to MathHolds and hands its index to the placeholder, and release_math
// reads that index back to find the formula. The same MathHolds must therefore go through both
// calls, hold first, with its list unchanged in between. split_placeholders does the matching for
// plain and percent-encoded placeholders alike.
constexpr std::string_view kOpen = math::kHeldOpen;
constexpr std::string_view kClose = math::kHeldClose;
// The same placeholders as a link address holds them after the converter
// percent-encoded them.
constexpr std::string_view kOpenEncoded = "%EE%81%8C";
constexpr std::string_view kCloseEncoded = "%EE%81%8D";

// Calls out(piece) for text and held(index) for each placeholder of `s`.
template <typename Text, typename Held>
void split_placeholders(std::string_view s, std::string_view open, std::string_view close, std::size_t count,
                        Text text, Held held) {
    // Start of the text not yet passed on. A rejected candidate leaves it where it is, so those
    // bytes come out as ordinary text.
    std::size_t plain = 0;
    std::size_t pos = s.find(open);
    while (pos != std::string_view::npos) {
        std::size_t p = pos + open.size(), n = 0, value = 0;
        // Nine digits at most keep value from overflowing; a longer number then fails the check
        // for the closing mark.
        while (p + n < s.size() && s[p + n] >= '0' && s[p + n] <= '9' && n < 9) {
            value = value * 10 + std::size_t(s[p + n] - '0');
            ++n;
        }
        // With count 2, indices 0 and 1 are accepted, while 2, a missing number or a missing
        // closing mark stays text.
        if (n == 0 || s.substr(p + n, close.size()) != close || value >= count) {
            pos = s.find(open, pos + 1);
            continue;
        }
        text(s.substr(plain, pos - plain));
        held(value);
        plain = p + n + close.size();
        pos = s.find(open, plain);
    }
    text(s.substr(plain));
}

}  // namespace

std::string math_markup(std::string_view svg, std::string_view tex, bool display) {
    std::string out;
    out.reserve(svg.size() + tex.size() + 200);
    if (display) {
        // Centred on a line of its own; a formula wider than the column
        // (a phone) scrolls inside it instead of widening the page.
        out += "<span class=\"ludra-math ludra-math-display\" role=\"img\" aria-label=\"";
        out += escape_attr(tex);
        out += "\" style=\"display:block;text-align:center;overflow-x:auto;overflow-y:hidden;margin:.6em 0;"
               "padding:.1em 0\">";
    } else {
        out += "<span class=\"ludra-math\" role=\"img\" aria-label=\"";
        out += escape_attr(tex);
        out += "\">";
    }
    out += svg;
    out += "</span>";
    return out;
}

std::string hold_math(std::string text, math::MathCache* cache, MathHolds& holds) {
    holds.cache = cache;
    // Without a cache nothing is added to held, and release_math returns its input when held is
    // empty.
    if (cache == nullptr) return text;
    return math::hold_formulas(
        std::move(text),
        [&](const math::MathSpan& s, std::string_view written) -> std::optional<std::size_t> {
            // The index is the position in held, so the first formula gets 0.
            holds.held.push_back({std::string(written), s.tex, s.display});
            return holds.held.size() - 1;
        },
        false);
}

std::string release_math(std::string html_text, const MathHolds& holds) {
    if (holds.held.empty()) return html_text;
    const std::size_t count = holds.held.size();
    std::string out;
    out.reserve(html_text.size() + count * 2048);
    for_each_piece(html_text, {"pre", "code"}, [&](std::string_view piece, bool is_tag, int depth) {
        if (is_tag) {
            // In an attribute: the TeX as written (a link address holds it
            // percent-encoded).
            std::string tag;
            split_placeholders(
                piece, kOpen, kClose, count, [&](std::string_view t) { tag.append(t); },
                [&](std::size_t i) { tag += escape_attr(holds.held[i].raw); });
            // The second pass runs on the result of the first, because one tag can hold both forms
            // in different attributes.
            std::string encoded;
            split_placeholders(
                tag, kOpenEncoded, kCloseEncoded, count, [&](std::string_view t) { encoded.append(t); },
                [&](std::size_t i) { encoded += percent_encode_query(holds.held[i].raw); });
            out += encoded;
            return;
        }
        split_placeholders(
            piece, kOpen, kClose, count, [&](std::string_view t) { out.append(t); },
            [&](std::size_t i) {
                const auto& h = holds.held[i];
                std::shared_ptr<const math::Formula> f;
                // Inside pre or code the cache is not asked, so f stays empty and the escaped
                // source is written, just as when the cache returns no formula.
                if (depth == 0 && holds.cache != nullptr) f = holds.cache->get(h.tex, h.display);
                if (f) {
                    out += math_markup(f->svg, h.tex, h.display);
                } else {
                    out += escape_html(h.raw);
                }
            });
    });
    return out;
}

}  // namespace ludra::html
