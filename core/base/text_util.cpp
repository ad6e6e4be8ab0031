// SPDX-License-Identifier: MIT
#include "core/base/text_util.hpp"

#include "core/platform/platform.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ludra {

// Helpers for trimming, splitting, replacing, UTF-8, environment variables and local time.
// Trimming and case changes look at ASCII bytes only, so multi-byte characters pass through them
// intact. Decoding, validation and the prefix functions all step through decode_one, which
// advances at least one byte per call, so their loops end on malformed input too; append_utf8 is
// the way back. Environment reads and writes share one mutex, and values are handed out as copies.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The result points into the caller's buffer, which must outlive it; trim returns a copy instead.
std::string_view trim_view(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// substr clamps to the length of s, so a prefix longer than s compares unequal without a size
// check.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    // The size check must come first: the unsigned subtraction would wrap when p is longer than s.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", a trailing separator adds a final empty
// field, and empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Steps over the inserted text, so replacing "a" by "aa" ends and replacements are not
        // searched again.
        pos += to.size();
    }
    return s;
}

bool list_contains(const std::vector<std::string>& list, std::string_view s) {
    for (const auto& item : list)
        if (item == s) return true;
    return false;
}

bool is_truthy_text(std::string_view s) {
    auto v = to_lower_ascii(trim(s));
    return v == "true" || v == "on" || v == "1" || v == "yes";
}

namespace {
// setenv/getenv are not safe against each other; serialise our own uses.
std::mutex& env_mutex() {
    // A function-local static is ready at first use, even when that happens during static
    // initialisation elsewhere.
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> get_env(const char* name) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied while the lock is held, because a later change to the environment may invalidate the
    // pointer from getenv.
    return std::string(v);
}
std::optional<std::string> get_env(const std::string& name) { return get_env(name.c_str()); }

bool env_truthy(const char* name) {
    auto v = get_env(name);
    return v && is_truthy_text(*v);
}

void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    platform::set_env_var(name, value);
}

void unset_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    platform::unset_env_var(name);
}

namespace {
// Decodes one code point at s[i]; advances i. Invalid sequences give U+FFFD
// and consume one byte.
char32_t decode_one(std::string_view s, std::size_t& i, bool* ok = nullptr) {
    auto bad = [&]() {
        // Skipping a single byte gives the next one its own chance: C3 41 yields U+FFFD and then
        // "A".
        ++i;
        if (ok) *ok = false;
        return char32_t{0xFFFD};
    };
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return bad();
    }
    // Checked before the loop reads ahead, so a sequence cut off at the end counts as invalid.
    if (i + len > s.size()) return bad();
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return bad();
        // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
        // 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and out-of-range values are invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return bad();
    i += len;
    return cp;
}
}  // namespace

// Encodes the value as given, without rejecting surrogates or values above 0x10FFFF; decode_one
// never produces those.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, splits into 2, 2 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) out.push_back(decode_one(s, i));
    return out;
}

std::string u32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Relies on the flag rather than on the decoded value, since a correctly encoded U+FFFD is valid
// text.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    bool ok = true;
    while (i < s.size() && ok) decode_one(s, i, &ok);
    return ok;
}

std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    // Each undecodable byte becomes a three-byte U+FFFD, so the result can be longer than the
    // input.
    return u32_to_utf8(utf8_to_u32(s));
}

// Counts the bytes that are not continuation bytes. This equals the number of code points for
// valid text; a stray continuation byte is not counted, although utf8_to_u32 would yield one
// element for it.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// n counts code points, with each invalid byte counting as one. The original bytes are returned,
// so invalid ones are kept and not replaced.
std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        decode_one(s, i);
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
    std::size_t i = 0, end = 0;
    while (i < s.size()) {
        decode_one(s, i);
        // end still marks the last character that fits, so none is cut in half: "aé" takes three
        // bytes, and a limit of 2 returns "a".
        if (i > max_bytes) break;
        end = i;
    }
    return std::string(s.substr(0, end));
}

std::string format_local_time(const char* fmt) {
    std::time_t now = std::time(nullptr);
    const std::tm tm = platform::local_time(now);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified;
    // building from n then gives an empty string.
    return std::string(buf, n);
}

}  // namespace ludra
