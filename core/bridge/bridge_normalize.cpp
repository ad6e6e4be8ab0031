// SPDX-License-Identifier: MIT
#include "core/bridge/bridge_normalize.hpp"

#include "core/platform/memory.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace ludra::bridge_json {

// Reads loosely shaped JSON and trims Unicode white space from UTF-8 text. The member readers
// build on member(), which answers null instead of failing when the shape is not as expected. The
// white-space functions build on space_length_at(), whose result is a byte count, so callers can
// step over a whole character at once. Returned pointers and views refer to the caller's data and
// must not outlive it.
std::string text_of(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_null()) return {};
    // The replace handler turns invalid UTF-8 inside nested strings into U+FFFD; the default
    // handler would throw. A top-level string has already returned above with its bytes untouched.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* object_member(const nlohmann::json& obj, std::string_view key) {
    auto* m = member(obj, key);
    // A member that is present but null, a list or a scalar gives the same null as a missing one.
    return m && m->is_object() ? m : nullptr;
}

std::string member_text(const nlohmann::json& obj, std::string_view key) {
    auto* m = member(obj, key);
    return m ? text_of(*m) : std::string();
}

bool truthy(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
        return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
        // Only emptiness counts, so the strings "false" and "0" are true.
        return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
        return !value.empty();
    }
    return false;
}

bool is_space_code_point(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t space_length_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return is_space_code_point(b0) ? 1 : 0;
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the length and the top bits. NBSP is C2 A0: C2 leaves 2, then (2 << 6) |
    // 0x20 = 0xA0, so the result is 2 bytes.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else {
        return 0;  // no white space beyond the BMP's first three bytes
    }
    // A sequence cut off by the end of the text is not white space, so trimming keeps its bytes.
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return is_space_code_point(cp) ? len : 0;
}

namespace {

// Length of the white-space character ending at `end` (exclusive), 0 if none.
std::size_t space_length_before(std::string_view s, std::size_t end) {
    // Tries each possible start and demands a character that ends exactly at `end`. For U+3000 (E3
    // 80 80) lengths 1 and 2 start on a continuation byte and give 0; length 3 matches.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_length_at(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view strip_view(std::string_view s) {
    std::size_t begin = 0;
    while (std::size_t n = space_length_at(s, begin)) begin += n;
    std::size_t end = s.size();
    // Stopping at `begin` keeps the subtraction below from wrapping; text of white space alone
    // ends with both equal and yields an empty view.
    while (end > begin) {
        std::size_t n = space_length_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string strip(std::string_view s) { return copy_text(strip_view(s)); }

void reserve_text(std::string& s, std::size_t n) {
    if (n <= s.capacity()) return;
    s.reserve(n);
    // Only the unused tail is advised, and this has to follow reserve(), which may move the
    // buffer.
    platform::advise_large_pages(s.data() + s.size(), s.capacity() - s.size());
}

std::string copy_text(std::string_view text) {
    std::string out;
    // Reserving first lets the advice reach the pages before assign() writes to them, and assign()
    // then needs no reallocation.
    reserve_text(out, text.size());
    out.assign(text);
    return out;
}

bool is_blank(std::string_view s) {
    std::size_t pos = 0;
    // Empty text skips the loop and counts as blank.
    while (pos < s.size()) {
        std::size_t n = space_length_at(s, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

}  // namespace ludra::bridge_json
