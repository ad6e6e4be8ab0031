// SPDX-License-Identifier: MIT
#include "core/render/math/math_detect.hpp"

#include <algorithm>

namespace ludra::math {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a])) ++a;
    while (b > a && is_blank(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// Whether the byte at `i` is escaped by an odd number of backslashes.
bool escaped(std::string_view s, std::size_t i) {
    std::size_t n = 0;
    while (i > n && s[i - n - 1] == '\\') ++n;
    return n % 2 == 1;
}

// End of the line holding `i` (the position of its '\n', or the text's end).
std::size_t line_end(std::string_view s, std::size_t i) {
    const std::size_t e = s.find('\n', i);
    return e == std::string_view::npos ? s.size() : e;
}

// A fence line: up to three spaces, then three or more backticks or tildes.
// Returns the fence's character and length, or 0.
std::size_t fence_at(std::string_view line, char& ch) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return 0;
    ch = line[i];
    std::size_t n = 0;
    while (i + n < line.size() && line[i + n] == ch) ++n;
    if (n < 3) return 0;
    // A backtick fence's info string holds no backtick.
    if (ch == '`' && line.substr(i + n).find('`') != std::string_view::npos) return 0;
    return n;
}

bool closes(std::string_view line, char ch, std::size_t len) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    std::size_t n = 0;
    while (i + n < line.size() && line[i + n] == ch) ++n;
    if (n < len) return false;
    for (std::size_t k = i + n; k < line.size(); ++k)
        if (!is_blank(line[k])) return false;
    return true;
}

// A blank line (paragraph break) between a and b.
bool crosses_paragraph(std::string_view s, std::size_t a, std::size_t b) {
    std::size_t nl = s.find('\n', a);
    while (nl != std::string_view::npos && nl < b) {
        std::size_t k = nl + 1;
        while (k < b && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
        if (k < b && s[k] == '\n') return true;
        nl = s.find('\n', nl + 1);
    }
    return false;
}

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::vector<MathSpan> run() {
        std::size_t i = 0;
        bool line_start = true;
        while (i < s_.size()) {
            if (line_start) {
                line_start = false;
                char ch = 0;
                const std::size_t le = line_end(s_, i);
                if (const std::size_t n = fence_at(s_.substr(i, le - i), ch)) {
                    i = skip_fenced(le, ch, n);
                    line_start = true;
                    continue;
                }
            }
            const char c = s_[i];
            if (c == '\n') {
                line_start = true;
                ++i;
            } else if (c == '`') {
                i = skip_code_span(i);
            } else if (c == '\\' && i + 1 < s_.size()) {
                const char d = s_[i + 1];
                if ((d == '[' || d == '(') && !escaped(s_, i)) {
                    if (std::size_t e = bracket_math(i, d == '[')) {
                        i = e;
                        continue;
                    }
                }
                i += 2;  // an escaped character ("\$" is a dollar)
            } else if (c == '$') {
                i = dollar_math(i);
            } else {
                ++i;
            }
        }
        return std::move(out_);
    }

private:
    // After the opening fence's line; returns the position after the closing one.
    std::size_t skip_fenced(std::size_t open_end, char ch, std::size_t len) {
        std::size_t i = open_end < s_.size() ? open_end + 1 : s_.size();
        while (i < s_.size()) {
            const std::size_t le = line_end(s_, i);
            if (closes(s_.substr(i, le - i), ch, len)) return le < s_.size() ? le + 1 : le;
            i = le + 1;
        }
        return s_.size();  // an unclosed fence runs to the end
    }

    // A run of n backticks opens a code span closed by the next run of exactly n.
    std::size_t skip_code_span(std::size_t i) {
        std::size_t n = 0;
        while (i + n < s_.size() && s_[i + n] == '`') ++n;
        std::size_t j = i + n;
        while (j < s_.size()) {
            const std::size_t k = s_.find('`', j);
            if (k == std::string_view::npos || crosses_paragraph(s_, i, k)) break;
            std::size_t m = 0;
            while (k + m < s_.size() && s_[k + m] == '`') ++m;
            if (m == n) return k + m;
            j = k + m;
        }
        return i + n;  // no closing run: the backticks are text
    }

    bool add(std::size_t begin, std::size_t end, std::string_view inner, bool display) {
        std::string tex = trimmed(inner);
        if (tex.empty() || tex.size() > kMaxTexBytes) return false;
        // Never swallow the program's own markers (code blocks, images).
        if (tex.find("[[LUDRA_") != std::string::npos) return false;
        out_.push_back(MathSpan{begin, end, std::move(tex), display});
        return true;
    }

    // "\[…\]" or "\(…\)" at i; the end position, or 0 when none closes.
    std::size_t bracket_math(std::size_t i, bool display) {
        const std::string_view close = display ? "\\]" : "\\)";
        std::size_t j = i + 2;
        while (true) {
            const std::size_t k = s_.find(close, j);
            if (k == std::string_view::npos || crosses_paragraph(s_, i, k)) return 0;
            if (escaped(s_, k)) {
                j = k + 2;
                continue;
            }
            return add(i, k + 2, s_.substr(i + 2, k - i - 2), display) ? k + 2 : 0;
        }
    }

    // "$$…$$" or "$…$" at i; returns where scanning goes on.
    std::size_t dollar_math(std::size_t i) {
        if (escaped(s_, i)) return i + 1;
        if (i + 1 < s_.size() && s_[i + 1] == '$') {
            std::size_t j = i + 2;
            while (true) {
                const std::size_t k = s_.find("$$", j);
                if (k == std::string_view::npos || crosses_paragraph(s_, i, k)) return i + 2;
                if (escaped(s_, k)) {
                    j = k + 1;
                    continue;
                }
                add(i, k + 2, s_.substr(i + 2, k - i - 2), true);
                return k + 2;  // an empty or unusable pair is passed over whole
            }
        }
        // Inline: a non-blank after the opening dollar, on the same line.
        if (i + 1 >= s_.size() || is_blank(s_[i + 1])) return i + 1;
        const std::size_t le = line_end(s_, i);
        for (std::size_t k = i + 1; k < le; ++k) {
            if (s_[k] == '\\') {
                ++k;  // "\$" inside a formula does not close it
                continue;
            }
            if (s_[k] != '$') continue;
            if (is_blank(s_[k - 1])) return i + 1;  // "$5 and $10": the second dollar opens nothing here
            if (k + 1 < s_.size() && is_digit(s_[k + 1])) return i + 1;
            return add(i, k + 1, s_.substr(i + 1, k - i - 1), false) ? k + 1 : i + 1;
        }
        return i + 1;
    }

    std::string_view s_;
    std::vector<MathSpan> out_;
};

}  // namespace

std::vector<MathSpan> find_math(std::string_view text) {
    if (text.find('$') == std::string_view::npos && text.find('\\') == std::string_view::npos) return {};
    return Scanner(text).run();
}

std::string hold_formulas(std::string text, const std::function<std::optional<std::size_t>(const MathSpan&, std::string_view written)>& hold,
                          bool display_on_own_line) {
    auto remove = [&text](std::string_view what) {
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    };
    remove(kHeldOpen);
    remove(kHeldClose);
    const auto spans = find_math(text);
    if (spans.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t plain = 0;
    for (const auto& s : spans) {
        const auto number = hold(s, std::string_view(text).substr(s.begin, s.end - s.begin));
        if (!number) continue;  // stays as written
        out.append(text, plain, s.begin - plain);
        const std::string token = std::string(kHeldOpen) + std::to_string(*number) + std::string(kHeldClose);
        if (s.display && display_on_own_line) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            out += token;
            if (s.end < text.size() && text[s.end] != '\n') out += '\n';
        } else {
            out += token;
        }
        plain = s.end;
    }
    out.append(text, plain, std::string::npos);
    return out;
}

}  // namespace ludra::math
