// SPDX-License-Identifier: MIT
#include "core/model/markers.hpp"

#include "core/base/base64.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace ludra {
namespace {

// Finds the markers embedded in message text and turns their contents into structures and
// plain-text forms. scan_markers() splits a text into plain and marker segments; the base64 text
// of products and chart markers then goes through decode_products() or decode_chart(), which share
// decode_payload() and field_text(). product_lines() and chart_table() write the decoded
// structures out as text. Damaged payloads give an empty result instead of an exception. The
// remaining functions produce labels, header options and escaped text, and keep no state between
// calls.
constexpr std::string_view kMarkerHead = "[[LUDRA_";

// Padding is accepted at any place here; whether the payload really decodes is left to
// decode_payload().
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Parses the marker that starts at `pos` (which holds "[[LUDRA_"). Returns
// the segment and its length, or nothing when the text there is no marker.
std::optional<TextSegment> parse_marker_at(std::string_view text, std::size_t pos) {
    // Each lambda tries one marker name against the text after the head and gives nothing on a
    // mismatch, so the attempts below can simply follow one another.
    std::string_view rest = text.substr(pos + kMarkerHead.size());
    auto indexed = [&](std::string_view name, SegmentKind kind) -> std::optional<TextSegment> {
        if (!starts_with(rest, name)) return std::nullopt;
        std::string_view digits = rest.substr(name.size());
        std::size_t n = 0;
        while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
        // At least one digit and the closing brackets must follow the name. When the text ends
        // early, substr yields a shorter view and the comparison fails without reading past the
        // end.
        if (n == 0 || digits.substr(n, 2) != "]]") return std::nullopt;
        TextSegment seg;
        seg.kind = kind;
        std::size_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + n, value);
        // A number too large for size_t still makes a marker, with index_valid false and index 0,
        // so callers must check the flag before using the index.
        seg.index_valid = ec == std::errc() && ptr == digits.data() + n;
        seg.index = seg.index_valid ? value : 0;
        // The length covers head, name, digits and closing brackets: "[[LUDRA_CODE_BLOCK_12]]" is
        // 8 + 11 + 2 + 2 = 23.
        seg.raw = text.substr(pos, kMarkerHead.size() + name.size() + n + 2);
        return seg;
    };
    // Base64 text ends at the first character outside its alphabet, other text at the first "]",
    // so a caption cannot contain that bracket. An empty payload is still a marker.
    auto payload = [&](std::string_view name, SegmentKind kind, bool base64) -> std::optional<TextSegment> {
        if (!starts_with(rest, name)) return std::nullopt;
        std::string_view body = rest.substr(name.size());
        std::size_t n = 0;
        if (base64) {
            while (n < body.size() && is_base64_char(body[n])) ++n;
        } else {
            while (n < body.size() && body[n] != ']') ++n;
        }
        if (body.substr(n, 2) != "]]") return std::nullopt;
        TextSegment seg;
        seg.kind = kind;
        seg.text = body.substr(0, n);
        seg.raw = text.substr(pos, kMarkerHead.size() + name.size() + n + 2);
        return seg;
    };
    if (auto s = indexed("CODE_BLOCK_", SegmentKind::Code)) return s;
    if (auto s = indexed("IMAGE_", SegmentKind::Image)) return s;
    if (auto s = payload("IMGCAP:", SegmentKind::Caption, false)) return s;
    if (auto s = payload("PRODUCTS:", SegmentKind::Products, true)) return s;
    if (auto s = payload("CHART:", SegmentKind::Chart, true)) return s;
    return std::nullopt;
}

std::string format_number(double v) {
    // Below 9.0e15 a double holds whole numbers exactly and the cast to long long cannot overflow,
    // so 3.0 becomes "3". Other values, such as 2.5, get the shortest digits that read back as the
    // same double.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
        return std::to_string(static_cast<long long>(v));
    }
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, ptr);
}

// Text form of a JSON value in a payload: strings as they are, numbers
// without a needless ".0", null as "".
std::string value_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Integers are printed directly, since a detour through double would lose digits of large
    // ones.
    if (v.is_number_integer()) return v.dump();
    if (v.is_number()) return format_number(v.get<double>());
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Arrays and objects become compact JSON; the replace handler keeps invalid UTF-8 from
    // throwing.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing key and a null value both give an empty string, so callers cannot tell them apart.
std::string field_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return trim(value_text(*it));
}

std::optional<nlohmann::json> decode_payload(std::string_view b64) {
    auto bytes = base64_decode(b64);
    if (!bytes) return std::nullopt;
    auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// A CR LF pair becomes one space, and a lone CR or LF also becomes one: "a\r\nb" gives "a b",
// while two LFs give two spaces.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back(' ');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// The raw parts, joined in order, give back the whole text. In "Hi [[LUDRA_IMAGE_0]]!" the marker
// starts at 3 and is 17 long, so plain text resumes at 20, giving three segments. Empty text gives
// no segments.
std::vector<TextSegment> scan_markers(std::string_view text) {
    std::vector<TextSegment> out;
    std::size_t plain_start = 0;
    std::size_t pos = text.find(kMarkerHead);
    while (pos != std::string_view::npos) {
        if (auto seg = parse_marker_at(text, pos)) {
            if (pos > plain_start) {
                TextSegment plain;
                plain.text = text.substr(plain_start, pos - plain_start);
                plain.raw = plain.text;
                out.push_back(plain);
            }
            out.push_back(*seg);
            plain_start = pos + seg->raw.size();
            pos = text.find(kMarkerHead, plain_start);
        } else {
            // plain_start stays where it is, so a head that opens no valid marker remains part of
            // the surrounding plain text.
            pos = text.find(kMarkerHead, pos + 1);
        }
    }
    if (plain_start < text.size()) {
        TextSegment plain;
        plain.text = text.substr(plain_start);
        plain.raw = plain.text;
        out.push_back(plain);
    }
    return out;
}

// An unreadable payload or one that is not an array gives an empty list; elements that are not
// objects are skipped.
std::vector<ProductItem> decode_products(std::string_view b64) {
    std::vector<ProductItem> items;
    auto j = decode_payload(b64);
    if (!j || !j->is_array()) return items;
    for (const auto& o : *j) {
        if (!o.is_object()) continue;
        ProductItem it;
        it.t = field_text(o, "t");
        it.p = field_text(o, "p");
        it.c = field_text(o, "c");
        it.m = field_text(o, "m");
        it.r = field_text(o, "r");
        it.n = field_text(o, "n");
        it.img = field_text(o, "img");
        it.q = field_text(o, "q");
        const std::string k = to_lower_ascii(field_text(o, "k"));
        // Any other or missing kind falls back to "carousel", so product_lines() meets just three
        // values in decoded items.
        it.k = (k == "hero" || k == "block") ? k : "carousel";
        items.push_back(std::move(it));
    }
    return items;
}

// A chart needs a non-empty list of categories and at least one series object; otherwise there is
// none.
std::optional<ChartSpec> decode_chart(std::string_view b64) {
    auto j = decode_payload(b64);
    if (!j || !j->is_object()) return std::nullopt;
    ChartSpec chart;
    chart.title = field_text(*j, "title");
    chart.description = field_text(*j, "description");
    auto cats = j->find("cats");
    if (cats == j->end() || !cats->is_array() || cats->empty()) return std::nullopt;
    for (const auto& c : *cats) chart.cats.push_back(value_text(c));
    auto series = j->find("series");
    if (series == j->end() || !series->is_array()) return std::nullopt;
    std::size_t position = 0;
    for (const auto& s : *series) {
        // Counted before the skip, so a default label follows the place in the payload: in [5, {}]
        // the object is named with number 2.
        ++position;
        if (!s.is_object()) continue;
        ChartSeries out;
        out.label = field_text(s, "label");
        if (out.label.empty()) out.label = fill(t("render.chart.value", "Value {n}"), {{"n", std::to_string(position)}});
        auto values = s.find("values");
        // Both lists get one entry per category, which keeps rows aligned. For three categories
        // and values [1, "2"], the texts are "1", "2" and none, the numbers 1, none and none;
        // surplus values are dropped.
        for (std::size_t i = 0; i < chart.cats.size(); ++i) {
            if (values == s.end() || !values->is_array() || i >= values->size() || (*values)[i].is_null()) {
                out.values.emplace_back(std::nullopt);
                out.numbers.emplace_back(std::nullopt);
                continue;
            }
            const auto& v = (*values)[i];
            out.values.emplace_back(value_text(v));
            if (v.is_number()) out.numbers.emplace_back(v.get<double>());
            else out.numbers.emplace_back(std::nullopt);
        }
        chart.series.push_back(std::move(out));
    }
    if (chart.series.empty()) return std::nullopt;
    return chart;
}

std::string product_lines(const std::vector<ProductItem>& items) {
    std::string out;
    for (const auto& it : items) {
        std::vector<std::string> details;
        if (!it.p.empty()) details.push_back(it.p);
        if (it.k == "carousel" && !it.c.empty()) details.push_back(it.c);
        if (it.k == "hero" && !it.m.empty()) details.push_back(it.m);
        if (!it.r.empty()) {
            std::string rating = "★" + it.r;
            if (it.k == "hero" && !it.n.empty()) rating += " (" + it.n + ")";
            details.push_back(std::move(rating));
        }
        std::string line = it.t;
        const std::string joined = join(details, " / ");
        if (!joined.empty()) line = line.empty() ? joined : line + " / " + joined;
        if (line.empty()) continue;
        if (!out.empty()) out.push_back('\n');
        out += line;
    }
    return out;
}

std::string chart_table(const ChartSpec& chart) {
    std::string out;
    if (!chart.title.empty()) out += chart.title + "\n";
    if (!chart.description.empty()) out += chart.description + "\n";
    // The blank line separates the table from the title and description, so that Markdown does not
    // read it as part of their paragraph.
    if (!out.empty()) out += "\n";
    std::vector<std::string> header{t("render.chart.item", "Item")};
    for (const auto& s : chart.series) header.push_back(s.label);
    out += "| " + join(header, " | ") + " |\n";
    out += "|";
    // The divider needs one cell per header column, including the leading category column, or
    // Markdown will not recognize the table.
    for (std::size_t i = 0; i < header.size(); ++i) out += "---|";
    for (std::size_t row = 0; row < chart.cats.size(); ++row) {
        out += "\n| " + chart.cats[row];
        for (const auto& s : chart.series) {
            out += " | ";
            // A missing value leaves its cell empty but keeps the column; the size check also
            // covers a series with fewer values than categories.
            if (row < s.values.size() && s.values[row]) out += *s.values[row];
        }
        out += " |";
    }
    return out;
}

// Prefers the title and falls back to the alt text, the reverse of markdown_alt().
std::string image_mark(const ImageBlock& b) {
    std::string title = trim(one_line(b.title));
    if (title.empty()) title = trim(one_line(b.alt));
    if (title.empty()) return t("render.image.mark.untitled", "[Image]");
    return fill(t("render.image.mark", "[Image: {title}]"), {{"title", title}});
}

std::string markdown_alt(const ImageBlock& b) {
    std::string alt = trim(b.alt);
    if (alt.empty()) alt = trim(b.title);
    // A closing bracket would end the alt part of a Markdown image early, so brackets of that kind
    // are removed.
    alt = replace_all(std::move(alt), "]", "");
    return one_line(alt);
}

// A display role that is not blank wins over the role, which is compared exactly, case included.
std::string role_label(const MessageRecord& m) {
    std::string shown = trim(m.display_role);
    if (!shown.empty()) return shown;
    if (m.role == "user") return t("role.user", "User");
    if (m.role == "assistant") return "Claude";
    if (m.role == "system") return t("role.system", "System");
    if (m.role == "tool") return t("role.tool", "Tool");
    if (m.role == "participant") return t("role.participant", "Other User");
    return t("role.other", "Message");
}

BodyHeaderOptions body_header_options(const SettingsSnapshot& settings) {
    BodyHeaderOptions o;
    o.include_timestamp = settings.env_or_bool("BODY_INCLUDE_TIMESTAMP", true);
    o.include_url = settings.env_or_bool("BODY_INCLUDE_URL", true);
    o.include_tags = settings.env_or_bool("BODY_INCLUDE_TAGS", false);
    return o;
}

// The temporary that load() returns lives until the full expression ends, so the settings stay
// valid throughout the call.
BodyHeaderOptions body_header_options() { return body_header_options(*SettingsSnapshot::load()); }

std::string address_text(std::string_view url, bool is_temporary_chat) {
    // Tested first, so a temporary chat without an address gives an empty string, not the notice.
    if (url.empty()) return {};
    if (is_temporary_chat) return t("meta.url.temporary_chat", "Secret Mode: cannot reopen");
    return std::string(url);
}

// One pass over the input, so the ampersands it inserts are not escaped again: "a<b & c" becomes
// "a&lt;b &amp; c". Quotes pass through unchanged, which suits element content but not attribute
// values.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace ludra
