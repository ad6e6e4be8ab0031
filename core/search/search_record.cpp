// SPDX-License-Identifier: MIT
#include "core/search/search_record.hpp"

#include "core/base/text_util.hpp"
#include "core/model/markers.hpp"

#include <ctime>

namespace ludra::search {
namespace {

// Starts `text` on a line of its own so its first word cannot run into the last one before it.
// Blank text adds nothing, not even a line break.
void add_paragraph(std::string& out, std::string_view text) {
    if (trim_view(text).empty()) return;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(text);
}

// Three or more backticks or tildes after at most three spaces; the run
// length (0: no fence).
std::size_t fence_length(std::string_view line, char& fence_char) {
    std::size_t sp = 0;
    while (sp < line.size() && line[sp] == ' ') ++sp;
    // Four or more spaces make an indented line, not a fence; a line of spaces only also ends
    // here, before `line[sp]` is read.
    if (sp > 3 || sp >= line.size()) return 0;
    const char c = line[sp];
    if (c != '`' && c != '~') return 0;
    std::size_t n = 0;
    while (sp + n < line.size() && line[sp + n] == c) ++n;
    if (n < 3) return 0;
    // Backticks later in the line mean inline code such as ```` ```x``` ````, which must not open
    // a block. Tildes have no such rule.
    if (c == '`' && line.substr(sp + n).find('`') != std::string_view::npos) return 0;
    // Written only on success, so the caller's character is untouched by lines that are no fence.
    fence_char = c;
    return n;
}

// A closing fence uses the opening character, is at least as long and has nothing but blanks after
// it. A block opened with four backticks can therefore show three as content.
bool is_closing_fence(std::string_view line, std::size_t open_len, char open_char) {
    char c = 0;
    const std::size_t n = fence_length(line, c);
    if (n < open_len || c != open_char) return false;
    // `c` is set by now: `open_len` is at least 3, so a line without a fence has already returned.
    return trim_view(line.substr(line.find(c) + n)).empty();
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped in eras of 400 years or 146097 days. For 1970-01-01, `y` becomes
// 1969, `era` 4, `yoe` 369, `doy` 306 and `doe` 135080; 584388 + 135080 - 719468 gives 0.
int days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
}

// Reads `count` digits at `i`.
bool digits(std::string_view s, std::size_t& i, int count, int& out) {
    // Checked before any read, so short input fails with `i` and `out` unchanged. A non-digit
    // found later leaves both partly advanced.
    if (i + static_cast<std::size_t>(count) > s.size()) return false;
    out = 0;
    for (int k = 0; k < count; ++k) {
        const char c = s[i++];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// `end` is the position just after the parsed part, where parse_iso_time() looks for the zone.
struct Civil {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::size_t end = 0;
};

// "YYYY-MM-DD[T| ]HH:MM[:SS[.fff]]"
bool parse_civil(std::string_view t, Civil& c) {
    std::size_t i = 0;
    // The order inside the condition matters: each bounds check guards the `t[i++]` that follows
    // it.
    if (!digits(t, i, 4, c.y) || i >= t.size() || t[i++] != '-' || !digits(t, i, 2, c.mo) || i >= t.size() ||
        t[i++] != '-' || !digits(t, i, 2, c.d))
        return false;
    if (c.mo < 1 || c.mo > 12 || c.d < 1 || c.d > 31) return false;
    // The time is optional; a bare date keeps the zeros of `Civil` and means midnight.
    if (i < t.size() && (t[i] == 'T' || t[i] == ' ')) {
        ++i;
        if (!digits(t, i, 2, c.h) || i >= t.size() || t[i++] != ':' || !digits(t, i, 2, c.mi)) return false;
        if (i < t.size() && t[i] == ':') {
            ++i;
            if (!digits(t, i, 2, c.s)) return false;
            if (i < t.size() && t[i] == '.') {
                ++i;
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            }
        }
    }
    // Second 60 is accepted for leap seconds.
    if (c.h > 23 || c.mi > 59 || c.s > 60) return false;
    c.end = i;
    return true;
}

}  // namespace

// Walks line by line, with `open_len` as the state: 0 outside a block, else the length of the
// opening fence. Lines keep their own line ends in the output. A block that is never closed runs
// to the end of the text as code.
ProseAndCode split_fenced_code(std::string_view markdown) {
    ProseAndCode out;
    std::size_t open_len = 0;
    char open_char = 0;
    std::size_t pos = 0;
    while (pos < markdown.size()) {
        std::size_t nl = markdown.find('\n', pos);
        const std::size_t next = nl == std::string_view::npos ? markdown.size() : nl + 1;
        std::string_view line = markdown.substr(pos, next - pos);
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (open_len) {
            if (is_closing_fence(bare, open_len, open_char)) {
                open_len = 0;
                if (!out.code.empty() && out.code.back() != '\n') out.code += '\n';
            } else {
                out.code.append(line);
            }
        } else if (std::size_t n = fence_length(bare, open_char)) {
            open_len = n;
            // Keeps the next block from continuing the last line of the previous one.
            if (!out.code.empty() && out.code.back() != '\n') out.code += '\n';
        } else {
            out.prose.append(line);
        }
        pos = next;
    }
    return out;
}

IndexedMessage indexed_message(const MessageRecord& m, int place) {
    IndexedMessage out;
    out.place = place;
    out.role = m.role;
    out.time = parse_iso_time(m.created_at);
    for (const TextSegment& seg : scan_markers(m.text)) {
        switch (seg.kind) {
            case SegmentKind::Text: {
                ProseAndCode parts = split_fenced_code(seg.text);
                out.text += parts.prose;
                add_paragraph(out.code, parts.code);
                break;
            }
            case SegmentKind::Code:
                // The index comes from the marker text, so it is checked against the blocks the
                // message really has. A code marker that points nowhere stays in the prose as
                // written, while such an image marker is left out.
                if (seg.index_valid && seg.index < m.code_blocks.size()) {
                    const CodeBlock& cb = m.code_blocks[seg.index];
                    add_paragraph(out.code, cb.title);
                    add_paragraph(out.code, cb.body);
                } else {
                    out.text += seg.raw;
                }
                break;
            case SegmentKind::Image:
                if (seg.index_valid && seg.index < m.image_blocks.size()) {
                    const ImageBlock& b = m.image_blocks[seg.index];
                    // The spaces keep these words from merging with the prose on either side.
                    out.text += " " + b.alt + " " + b.title + " ";
                }
                break;
            case SegmentKind::Caption: out.text += " " + std::string(seg.text) + " "; break;
            case SegmentKind::Products: out.text += "\n" + product_lines(decode_products(seg.text)) + "\n"; break;
            case SegmentKind::Chart:
                if (auto chart = decode_chart(seg.text)) out.text += "\n" + chart->title + "\n" + chart->description + "\n" + chart_table(*chart) + "\n";
                break;
        }
    }
    return out;
}

std::int64_t parse_iso_time(std::string_view text) {
    std::string_view t = trim_view(text);
    Civil c;
    if (!parse_civil(t, c)) return 0;
    // Widened before the multiplication: days times 86400 no longer fits 32 bits from 2038 on.
    std::int64_t secs = static_cast<std::int64_t>(days_from_civil(c.y, static_cast<unsigned>(c.mo), static_cast<unsigned>(c.d))) * 86400 +
                        c.h * 3600 + c.mi * 60 + c.s;
    std::string_view zone = t.substr(c.end);
    if (zone.empty() || zone == "Z" || zone == "z") return secs;
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() >= 3) {
        std::size_t i = 1;
        int zh = 0, zm = 0;
        if (!digits(zone, i, 2, zh)) return secs;
        if (i < zone.size() && zone[i] == ':') ++i;
        if (i < zone.size()) digits(zone, i, 2, zm);
        const int offset = zh * 3600 + zm * 60;
        // A positive offset is ahead of UTC and is subtracted: 09:15:30+09:00 is 00:15:30 UTC.
        // `+0900` and `+09` are read as well; a zone in another form counts as UTC.
        return zone[0] == '+' ? secs - offset : secs + offset;
    }
    return secs;
}

std::int64_t parse_local_time(std::string_view text) {
    Civil c;
    if (!parse_civil(trim_view(text), c)) return 0;
    std::tm tm{};
    tm.tm_year = c.y - 1900;
    tm.tm_mon = c.mo - 1;
    tm.tm_mday = c.d;
    tm.tm_hour = c.h;
    tm.tm_min = c.mi;
    tm.tm_sec = c.s;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // -1 is how `mktime` reports failure, mapped here to the 0 that stands for an unknown time.
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace ludra::search
