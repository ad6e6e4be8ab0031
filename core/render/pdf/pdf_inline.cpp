// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_inline.hpp"

#include "core/render/pdf/pdf_emoji_p.hpp"
#include "core/render/pdf/pdf_fonts.hpp"
#include "core/render/pdf/pdf_math_p.hpp"
#include "core/base/text_util.hpp"

#include <optional>

namespace ludra::pdf {
namespace {

// Turns plain text or inline Markdown into RichText, or into a bare string for headings.
// Single-asterisk emphasis is removed first, then the text is split at bold marks, and the pieces
// are scanned for code, images and links. The results go to a RichBuilder, which cleans the
// characters and records spans by their byte offsets in the output. The scanners hand around views
// into the prepared string, so that string must outlive the scan. U+FFFC is reserved as the place
// of a picture in the text.
constexpr char32_t kObject = 0xFFFC;

// Decodes one UTF-8 sequence at `i` (invalid bytes give U+FFFD, one byte).
char32_t next_cp(std::string_view s, std::size_t& i) {
    // The caller must ensure i < s.size(). The bytes E2 9C 85 give 0x2000 | 0x700 | 0x05 = U+2705
    // and advance i by three.
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
        cp = b;
    } else if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1)) {
        cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        len = 2;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        len = 3;
        // Overlong forms and surrogates are well formed as byte patterns, so all three bytes are
        // consumed for a single U+FFFD.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        cp = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        len = 4;
        if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    return cp;
}

bool is_http(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

// "*x*" with a single asterisk on each side loses its marks; runs of two or
// more asterisks stay for the bold step. The closing mark is the next single
// asterisk on the line, so the scan stays linear on long lines.
std::string remove_single_emphasis(std::string_view s) {
    auto single_at = [&](std::size_t i) {
        return s[i] == '*' && (i == 0 || s[i - 1] != '*') && (i + 1 >= s.size() || s[i + 1] != '*');
    };
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // A mark followed by a space is no opening mark, which leaves "2 * 3 * 4" as it is.
        if (single_at(i) && i + 1 < s.size() && s[i + 1] != ' ') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '*' && s[j] != '\n') ++j;
            // In "*a **b** c*" the next asterisk belongs to a double one, so the first mark stays
            // as text and the scan moves on by one character.
            if (j < s.size() && single_at(j) && s[j - 1] != ' ' && j > i + 1) {
                out.append(s.substr(i + 1, j - i - 1));
                i = j + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// Next position of a character at or after `from`; remembers its last answer
// so that the forward scans of one text stay linear.
class NextFinder {
public:
    NextFinder(std::string_view s, char c) : s_(s), c_(c) {}
    std::size_t operator()(std::size_t from) {
        // The last answer holds for every start between the earlier start and the place found, or
        // for every later start when nothing was found. A start before from_ searches afresh.
        if (has_ && from >= from_ && (found_ == std::string_view::npos || from <= found_)) return found_;
        has_ = true;
        from_ = from;
        found_ = s_.find(c_, from);
        return found_;
    }

private:
    std::string_view s_;
    char c_;
    bool has_ = false;
    std::size_t from_ = 0, found_ = 0;
};

// Finds "](" + address + ")" after a "[" at `open`; returns the label and
// address and the end position.
struct LinkSyntax {
    std::string_view label, address;
    std::size_t end = 0;
};
class LinkScanner {
public:
    explicit LinkScanner(std::string_view s) : s_(s), bracket_(s, ']'), paren_(s, ')'), newline_(s, '\n') {}
    // For "[a](b)" with open 0, the bracket is at 2 and the parenthesis at 5: label "a", address
    // "b", end 6. The views point into the scanned text. Callers move forward through the text,
    // which lets the finders reuse their answers.
    std::optional<LinkSyntax> parse(std::size_t open) {
        std::size_t close = bracket_(open + 1);
        if (close == std::string_view::npos || close + 1 >= s_.size() || s_[close + 1] != '(') return std::nullopt;
        std::size_t nl = newline_(open + 1);
        // A label must not run over a line end.
        if (nl != std::string_view::npos && nl < close) return std::nullopt;
        std::size_t end = paren_(close + 2);
        if (end == std::string_view::npos) return std::nullopt;
        return LinkSyntax{s_.substr(open + 1, close - open - 1), s_.substr(close + 2, end - close - 2), end + 1};
    }

private:
    std::string_view s_;
    NextFinder bracket_, paren_, newline_;
};

// Calls `piece(text, bold)` for the runs of `s` split at "**x**".
template <typename F>
void split_bold(std::string_view s, F piece) {
    // "a**b**c" gives "a", bold "b" and "c". An opening mark without a partner ends the loop and
    // stays in the last plain piece, asterisks included.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t open = s.find("**", i);
        if (open == std::string_view::npos) break;
        std::size_t close = s.find("**", open + 2);
        if (close == std::string_view::npos) break;
        if (close == open + 2) {  // "****": nothing between
            piece(s.substr(i, close + 2 - i), false);
            i = close + 2;
            continue;
        }
        if (open > i) piece(s.substr(i, open - i), false);
        piece(s.substr(open + 2, close - open - 2), true);
        i = close + 2;
    }
    if (i < s.size()) piece(s.substr(i), false);
}

void add_inline_tokens(RichBuilder& b, std::string_view s) {
    LinkScanner links(s);
    NextFinder tick(s, '`');
    // `plain` is where the text not yet added begins. Each token first flushes up to its own
    // start, which keeps the output in order, and then moves `plain` past its end.
    std::size_t i = 0, plain = 0;
    auto flush = [&](std::size_t upto) {
        if (upto > plain) b.add(s.substr(plain, upto - plain));
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '`') {
            std::size_t close = tick(i + 1);
            // An empty pair of backticks is no code, but its second mark may still open a run:
            // "``x`" becomes a plain backtick and the code "x".
            if (close != std::string_view::npos && close > i + 1) {
                flush(i);
                b.add(s.substr(i + 1, close - i - 1), RunKind::Code);
                i = plain = close + 1;
                continue;
            }
        } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            if (auto l = links.parse(i + 1)) {
                flush(i);
                b.add("[" + std::string(l->label) + "]");
                i = plain = l->end;
                continue;
            }
        } else if (c == '[') {
            if (auto l = links.parse(i); l && is_http(l->address) && !l->label.empty()) {
                flush(i);
                b.add(l->label, RunKind::Link, l->address);
                i = plain = l->end;
                continue;
            }
        } else if (c == 'h' && is_http(s.substr(i))) {
            std::size_t end = i;
            // Closing brackets end a bare address, so one written in parentheses does not swallow
            // the closing mark.
            while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != ')' &&
                   s[end] != ']')
                ++end;
            flush(i);
            b.add(s.substr(i, end - i), RunKind::Link, s.substr(i, end - i));
            i = plain = end;
            continue;
        }
        ++i;
    }
    flush(s.size());
}

}  // namespace

void RichBuilder::append_text(std::string_view s) {
    std::string& out = out_.text;
    out.reserve(out.size() + s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {  // fast path for ASCII
            out += s[i++];
            continue;
        }
        // 0xEE leads the code points U+E000 to U+EFFF, in the private use area. On success the
        // call must have moved i forward, since the loop continues without doing so; otherwise the
        // character is decoded like the rest.
        if (b == 0xEE && append_math_placeholder(s, i, out_)) continue;
        char32_t cp = next_cp(s, i);
        // Dropping carriage returns turns "\r\n" into a single line feed.
        if (cp == '\n') {
            out += '\n';
        } else if (cp == '\r' || cp == 0x7F || is_emoji_joiner(cp)) {
            continue;
        } else if (cp < 0x20 || cp == kObject) {
            out += ' ';
        } else if (is_emoji_codepoint(cp) && fonts_.has_emoji(cp)) {
            // The offset is taken before appending, so it names the first byte of the placeholder.
            out_.emoji.emplace_back(static_cast<std::uint32_t>(out.size()), cp);
            append_utf8(out, kObject);
        } else {
            append_utf8(out, cp);
        }
    }
}

RichBuilder& RichBuilder::add(std::string_view s, RunKind kind, std::string_view link) {
    // Offsets are measured around append_text because cleaning can change the length. After "ab",
    // adding "c" as bold gives the span 2 to 3. Text that vanishes entirely leaves neither span
    // nor link.
    const auto start = static_cast<std::uint32_t>(out_.text.size());
    append_text(s);
    const auto end = static_cast<std::uint32_t>(out_.text.size());
    if (kind != RunKind::Normal && end > start) {
        RichSpan span;
        span.start = start;
        span.end = end;
        span.kind = kind;
        if (kind == RunKind::Link) {
            span.link = static_cast<std::int32_t>(out_.links.size());
            out_.links.emplace_back(link);
        }
        out_.spans.push_back(span);
    }
    return *this;
}

RichBuilder& RichBuilder::add_coloured(std::string_view s, const Colour& c, bool bold, bool italic) {
    const auto start = static_cast<std::uint32_t>(out_.text.size());
    append_text(s);
    const auto end = static_cast<std::uint32_t>(out_.text.size());
    // Unlike in add(), a Normal run gets a span here too, as it has to carry its colour.
    if (end > start) {
        RichSpan span;
        span.start = start;
        span.end = end;
        span.coloured = true;
        span.colour = c;
        span.kind = bold ? RunKind::Bold : RunKind::Normal;
        span.italic = italic;
        out_.spans.push_back(span);
    }
    return *this;
}

std::string replace_square_glyphs(std::string_view text) {
    std::string s(text);
    // All four replaced characters start with the byte E2 in UTF-8, so text without it skips the
    // replacements.
    if (s.find('\xE2') == std::string::npos) return s;
    s = replace_all(std::move(s), "⬛", "◼");
    s = replace_all(std::move(s), "◾", "◼");
    s = replace_all(std::move(s), "⬜", "◻");
    s = replace_all(std::move(s), "◽", "◻");
    return s;
}

RichText inline_rich(const FontSet& fonts, std::string_view text) {
    // Held in a local because the pieces are views into it. "*a* **b** `c`" becomes "a b c" with
    // bold at 2 to 3 and code at 4 to 5.
    const std::string prepared = remove_single_emphasis(replace_square_glyphs(text));
    RichBuilder b(fonts);
    split_bold(prepared, [&](std::string_view piece, bool bold) {
        if (bold) {
            // Bold text is added whole: code and link marks inside it are shown as written.
            b.add(piece, RunKind::Bold);
        } else {
            add_inline_tokens(b, piece);
        }
    });
    return b.take();
}

RichText plain_rich(const FontSet& fonts, std::string_view text) {
    RichBuilder b(fonts);
    b.add(text);
    return b.take();
}

namespace {
// Removes code backticks and link syntax, keeping the visible text.
std::string strip_code_and_links(std::string_view s) {
    LinkScanner links(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Every backtick goes, paired or not, so links between backticks are reduced as well.
        if (c == '`') {
            ++i;
            continue;
        }
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            if (auto l = links.parse(i + 1)) {
                out.append(l->label);
                i = l->end;
                continue;
            }
        }
        if (c == '[') {
            // Unlike add_inline_tokens, this accepts any address: "[a](#b)" becomes "a".
            if (auto l = links.parse(i)) {
                out.append(l->label);
                i = l->end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}
}  // namespace

std::string strip_inline_markdown(std::string_view text) {
    // Single emphasis has to go while the double marks still stand, as it tells the two apart by
    // the neighbouring asterisks. The next step then removes double marks even without a partner.
    std::string s = remove_single_emphasis(text);
    s = replace_all(std::move(s), "**", "");
    return strip_code_and_links(s);
}

RichText cell_rich(const FontSet& fonts, std::string_view text) {
    const std::string prepared = remove_single_emphasis(replace_square_glyphs(text));
    RichBuilder b(fonts);
    split_bold(prepared, [&](std::string_view piece, bool bold) {
        // Stripping after the split lets "**[a](b)**" come out as a bold "a".
        b.add(strip_code_and_links(piece), bold ? RunKind::Bold : RunKind::Normal);
    });
    return b.take();
}

}  // namespace ludra::pdf
