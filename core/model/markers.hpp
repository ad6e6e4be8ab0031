// SPDX-License-Identifier: MIT
// Text markers inside a message and the pieces every output format shares:
// marker scanning, product and chart payloads, image marks, role labels and
// the body header switches.
#pragma once

#include "core/settings/settings_store.hpp"

#include "core/model/message_model.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

enum class SegmentKind { Text, Code, Image, Caption, Products, Chart };

// One piece of a message text: plain text or one marker.
struct TextSegment {
    SegmentKind kind = SegmentKind::Text;
    std::string_view text;     // Text: the text; Caption: the caption; Products/Chart: the base64 payload
    std::size_t index = 0;     // Code/Image: the decoded index
    bool index_valid = false;  // Code/Image: digits parsed and within size_t
    std::string_view raw;      // the marker exactly as written (for "keep literal" cases)
};

// Splits a text into plain runs and markers, in order. Malformed markers stay text.
std::vector<TextSegment> scan_markers(std::string_view text);

struct ProductItem {
    std::string t, p, c, m, r, n, img, q;
    std::string k = "carousel";  // carousel, hero, block
};
struct ChartSeries {
    std::string label;
    std::vector<std::optional<std::string>> values;  // text form; whole numbers without ".0"; missing = none
    std::vector<std::optional<double>> numbers;      // numeric values (none when not a number)
};
struct ChartSpec {
    std::string title, description;
    std::vector<std::string> cats;
    std::vector<ChartSeries> series;
};

// Standard base64 of UTF-8 JSON. Anything undecodable gives an empty list / none.
std::vector<ProductItem> decode_products(std::string_view base64);
std::optional<ChartSpec> decode_chart(std::string_view base64);

// Product lines of the text forms (one line per item, empty lines skipped).
std::string product_lines(const std::vector<ProductItem>& items);
// Chart as a pipe table (text forms).
std::string chart_table(const ChartSpec& chart);

// "[Image: title]" / "[Image]" in the interface language.
std::string image_mark(const ImageBlock& b);
// Alternative text for Markdown image syntax.
std::string markdown_alt(const ImageBlock& b);

// Role label: display_role when non-blank, else the role's label in the
// interface language; the assistant is "Claude" (a name) in every language;
// unknown roles "Message".
std::string role_label(const MessageRecord& m);

// Body header switches (environment, then settings, then these fallbacks:
// timestamp true, url true, tags false).
struct BodyHeaderOptions {
    bool include_timestamp = true;
    bool include_url = true;
    bool include_tags = false;
};
BodyHeaderOptions body_header_options(const SettingsSnapshot& settings);
BodyHeaderOptions body_header_options();  // reads the settings now
// The address text: "" for an empty url, the temporary-chat text, else the url.
std::string address_text(std::string_view url, bool is_temporary_chat);

std::string escape_html(std::string_view text);

}  // namespace ludra
