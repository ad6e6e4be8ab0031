// SPDX-License-Identifier: MIT
#include "core/render/html/html_util_p.hpp"

#include "core/model/markers.hpp"
#include "core/base/text_util.hpp"

#include <vector>

namespace ludra::html {

// Helpers for text that goes into markup and for markup already built. Escaping and unescaping
// work character by character, and the two address checks share scheme_of and accept just a short
// list of schemes. for_each_piece cuts markup into tags and text runs and tracks how deep it is
// inside skipped elements; map_text_outside builds on it to rewrite the text outside them. The
// walk keeps no state between calls and expects markup whose text is already escaped.
std::string escape_attr(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            std::string_view rest = text.substr(i);
            // On a match it moves i to the last character of the entity, and the loop's own step
            // then goes past it. An unknown entity falls through and its "&" is copied as it is.
            auto take = [&](std::string_view entity, char c) {
                if (!starts_with(rest, entity)) return false;
                out.push_back(c);
                i += entity.size() - 1;
                return true;
            };
            // Each entity is decoded once and its output is not read again: "&amp;lt;" gives "&",
            // then the plain characters "lt;", so the result is "&lt;" and not "<".
            if (take("&lt;", '<') || take("&gt;", '>') || take("&quot;", '"') || take("&#39;", '\'') ||
                take("&#x27;", '\'') || take("&amp;", '&')) {
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

namespace {

// The scheme of an address in lower case, "" for a relative address.
std::string scheme_of(std::string_view url) {
    std::string trimmed = trim(url);
    std::size_t i = 0;
    // Browsers ignore control characters and spaces inside a scheme
    // ("java\tscript:"), so they count as part of it here.
    std::string scheme;
    for (; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        // A colon with nothing before it gives "invalid", which neither check accepts. An empty
        // result would have passed as a relative address.
        if (c == ':') return scheme.empty() ? std::string("invalid") : to_lower_ascii(scheme);
        // A colon after one of these is no longer part of a scheme: "page?x=a:b" stops at "?" and
        // counts as relative.
        if (c == '/' || c == '?' || c == '#') return {};
        // The cast matters where char is signed: bytes of UTF-8 text would be negative there and
        // be skipped like control characters.
        if (static_cast<unsigned char>(c) <= 0x20) continue;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return {};
        scheme.push_back(c);
    }
    return {};
}

}  // namespace

bool is_safe_image_src(std::string_view src) {
    const std::string scheme = scheme_of(src);
    if (scheme.empty()) return true;
    if (scheme == "http" || scheme == "https") return true;
    if (scheme == "data") {
        // Eleven is the length of "data:image/". The test reads the address as written, so
        // "da<tab>ta:image/png" has the scheme "data" but is still refused.
        const std::string lower = to_lower_ascii(trim(src).substr(0, 11));
        return starts_with(lower, "data:image/");
    }
    return false;
}

bool is_safe_link(std::string_view href) {
    const std::string scheme = scheme_of(href);
    // Unlike image sources, links accept mailto and refuse every data address.
    return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}


std::string tag_name(std::string_view tag) {
    // Index 0 is taken to be the "<", so the tag must not be empty.
    std::size_t i = 1;
    if (i < tag.size() && tag[i] == '/') ++i;
    std::size_t start = i;
    while (i < tag.size() && tag[i] != ' ' && tag[i] != '>' && tag[i] != '/' && tag[i] != '\n' && tag[i] != '\t') ++i;
    return to_lower_ascii(tag.substr(start, i - start));
}

bool is_closing_tag(std::string_view tag) { return tag.size() > 1 && tag[1] == '/'; }

std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = tag.find(name, pos)) != std::string_view::npos) {
        // The space before the name keeps "src" from matching inside "data-src".
        const bool boundary = pos > 0 && (tag[pos - 1] == ' ' || tag[pos - 1] == '\n' || tag[pos - 1] == '\t');
        const std::size_t eq = pos + name.size();
        if (boundary && eq + 1 < tag.size() && tag[eq] == '=' && tag[eq + 1] == '"') {
            const std::size_t end = tag.find('"', eq + 2);
            if (end == std::string_view::npos) return std::nullopt;
            // The result is a view into the tag and lives no longer than it. In <img src="a.png">
            // the name is at 5 and "=" at 8, so the value starts at 10 and is 15 - 8 - 2 = 5 long.
            return tag.substr(eq + 2, end - eq - 2);
        }
        pos = eq;
    }
    return std::nullopt;
}

void for_each_piece(std::string_view html, std::initializer_list<std::string_view> skip,
                    const std::function<void(std::string_view, bool, int)>& fn) {
    std::vector<std::string> open;  // skipped elements currently open
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            std::size_t end = html.find('>', i);
            // A "<" that is never closed takes the rest of the text as one tag, so the loop still
            // ends.
            if (end == std::string_view::npos) end = html.size() - 1;
            std::string_view tag = html.substr(i, end - i + 1);
            const std::string name = tag_name(tag);
            bool skipped = false;
            for (auto s : skip) skipped = skipped || name == s;
            // A self-closing tag has no closing partner; pushing it would leave all later text
            // counted as skipped.
            const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
            if (skipped && !self_closing) {
                if (is_closing_tag(tag)) {
                    // Pop back to the matching opening tag.
                    for (std::size_t k = open.size(); k > 0; --k) {
                        if (open[k - 1] == name) {
                            // Elements left open inside are dropped too: after "<pre><code></pre>"
                            // the list is empty again. A closing tag without a partner changes
                            // nothing.
                            open.resize(k - 1);
                            break;
                        }
                    }
                    fn(tag, true, int(open.size()));
                } else {
                    // The call comes before the push here and after the pop above, so both tags of
                    // a pair report the same depth, and just what lies between them is one deeper.
                    fn(tag, true, int(open.size()));
                    open.push_back(name);
                }
            } else {
                fn(tag, true, int(open.size()));
            }
            i = end + 1;
        } else {
            std::size_t end = html.find('<', i);
            if (end == std::string_view::npos) end = html.size();
            fn(html.substr(i, end - i), false, int(open.size()));
            // Stays on the "<" so that the next round reads it as a tag. The pieces follow each
            // other without gaps, so joined together they give back the input.
            i = end;
        }
    }
}

std::string map_text_outside(std::string_view html, std::initializer_list<std::string_view> skip,
                             const std::function<void(std::string_view, std::string&)>& fn) {
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    for_each_piece(html, skip, [&](std::string_view piece, bool is_tag, int depth) {
        if (is_tag || depth > 0) {
            out.append(piece);
        } else {
            // The run itself is not copied here: fn must append whatever should remain, and it
            // receives the text still escaped.
            fn(piece, out);
        }
    });
    return out;
}

}  // namespace ludra::html
