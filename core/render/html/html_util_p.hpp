// SPDX-License-Identifier: MIT
// Small HTML helpers of the HTML renderer: attribute escaping, entity
// decoding, address checks and a scanner over the renderer's own markup.
//
// Every "<" in the markup the renderer builds starts a tag of its own (text
// from the conversation is escaped before it gets there), and no attribute
// value holds a raw ">", so splitting at "<" and ">" is exact here.
#pragma once

#include "core/render/shopping.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ludra::html {

// escape_html plus the double quote, for attribute values.
std::string escape_attr(std::string_view text);
// Decodes &lt; &gt; &quot; &#39; &amp; (in an order that decodes "&amp;lt;" to "&lt;").
std::string unescape(std::string_view text);

// Image sources a page may load: "data:image/...", http(s) addresses and
// relative paths. Anything else ("javascript:", "file:", ...) is refused.
bool is_safe_image_src(std::string_view src);
// Link targets: http(s), mailto and relative addresses.
bool is_safe_link(std::string_view href);

using ludra::percent_encode_query;

// The tag name in lower case ("p" for "<p class=x>" and "</p>").
std::string tag_name(std::string_view tag);
bool is_closing_tag(std::string_view tag);
// The raw (still escaped) value of a double-quoted attribute.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name);

// Rebuilds `html`, passing every text run that lies outside the elements
// named in `skip` (e.g. "pre", "code", "a") through `fn`; tags and skipped
// text are copied unchanged.
std::string map_text_outside(std::string_view html, std::initializer_list<std::string_view> skip,
                             const std::function<void(std::string_view text, std::string& out)>& fn);

// The same walk over every piece: tags and text, with the depth of skipped
// elements (0 = outside them).
void for_each_piece(std::string_view html, std::initializer_list<std::string_view> skip,
                    const std::function<void(std::string_view piece, bool is_tag, int skip_depth)>& fn);

}  // namespace ludra::html
