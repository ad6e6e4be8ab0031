// SPDX-License-Identifier: MIT
#include "core/search/snippet_p.hpp"

#include "core/search/search_tokenizer.hpp"
#include "core/search/text_fold_p.hpp"

#include <algorithm>

namespace ludra::search {
namespace {

struct DocToken {
    std::string text;
    std::size_t start, end;
};

struct Range {
    std::size_t start, end;
};

bool token_matches(const std::string& doc, const std::string& query, bool prefix) {
    return prefix ? doc.compare(0, query.size(), query) == 0 : doc == query;
}

// The byte ranges where the positive terms occur, found the way the index
// finds them: the same tokens at consecutive places.
std::vector<Range> match_ranges(std::string_view text, const std::vector<QueryTerm>& terms) {
    std::vector<std::vector<DocToken>> places;
    tokenize(text, TokenizeFor::Document, [&places](const Token& t) {
        if (!t.colocated || places.empty()) places.emplace_back();
        places.back().push_back(DocToken{std::string(t.text), t.start, t.end});
        return true;
    });
    std::vector<Range> out;
    for (const auto& term : terms) {
        if (term.exclude || term.tokens.empty()) continue;
        const std::size_t m = term.tokens.size();
        for (std::size_t p = 0; p + m <= places.size(); ++p) {
            std::size_t start = 0, end = 0;
            bool ok = true;
            for (std::size_t k = 0; k < m && ok; ++k) {
                const bool prefix = term.prefix && k + 1 == m;
                ok = false;
                for (const auto& dt : places[p + k]) {
                    if (token_matches(dt.text, term.tokens[k], prefix)) {
                        if (k == 0) start = dt.start;
                        end = dt.end;
                        ok = true;
                        break;
                    }
                }
            }
            if (ok) out.push_back({start, end});
        }
    }
    std::sort(out.begin(), out.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const auto& r : out) {
        if (!merged.empty() && r.start <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
        else merged.push_back(r);
    }
    return merged;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

// Start of the character at or before byte i.
std::size_t char_start(std::string_view s, std::size_t i) {
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Moves back `n` characters from byte i.
std::size_t back_chars(std::string_view s, std::size_t i, std::size_t n) {
    while (i > 0 && n > 0) {
        i = char_start(s, i - 1);
        --n;
    }
    return i;
}

std::size_t forward_chars(std::string_view s, std::size_t i, std::size_t n) {
    while (i < s.size() && n > 0) {
        std::size_t j = i;
        next_utf8(s.data(), s.size(), j);
        i = j;
        --n;
    }
    return i;
}

void append_collapsed(std::vector<SnippetPart>& parts, std::string_view piece, bool hit) {
    if (piece.empty()) return;
    std::string out;
    out.reserve(piece.size());
    bool space = !parts.empty() && !parts.back().text.empty() && parts.back().text.back() == ' ';
    for (char c : piece) {
        if (is_ascii_space(c) || c == '\x01' || c == '\x02') {
            if (!space) out += ' ';
            space = true;
        } else {
            out += c;
            space = false;
        }
    }
    if (out.empty()) return;
    if (!parts.empty() && parts.back().hit == hit) parts.back().text += out;
    else parts.push_back(SnippetPart{std::move(out), hit});
}

}  // namespace

std::vector<SnippetPart> make_snippet(std::string_view text, const std::vector<QueryTerm>& terms, std::size_t chars,
                                      bool& found) {
    const std::vector<Range> ranges = match_ranges(text, terms);
    found = !ranges.empty();
    // Skip leading white space so that the window starts at the text.
    std::size_t lead = 0;
    while (lead < text.size() && is_ascii_space(text[lead])) ++lead;
    std::size_t begin = lead;
    if (found) {
        // A little of what comes before the first match, from a word's start.
        begin = std::max(lead, back_chars(text, ranges.front().start, chars / 4));
        if (begin > lead) {
            const std::size_t limit = std::min(ranges.front().start, forward_chars(text, begin, 12));
            for (std::size_t i = begin; i < limit; ++i) {
                if (is_ascii_space(text[i])) {
                    begin = i + 1;
                    break;
                }
            }
        }
    }
    std::size_t end = forward_chars(text, begin, chars);
    if (found) end = std::max(end, ranges.front().end);
    while (end > begin && is_ascii_space(text[end - 1])) --end;

    std::vector<SnippetPart> parts;
    if (begin > lead) parts.push_back(SnippetPart{"…", false});
    std::size_t at = begin;
    for (const auto& r : ranges) {
        if (r.end <= begin) continue;
        if (r.start >= end) break;
        const std::size_t s = std::max(r.start, begin), e = std::min(r.end, end);
        append_collapsed(parts, text.substr(at, s - at), false);
        append_collapsed(parts, text.substr(s, e - s), true);
        at = e;
    }
    append_collapsed(parts, text.substr(at, end - at), false);
    std::size_t tail = end;
    while (tail < text.size() && is_ascii_space(text[tail])) ++tail;
    if (tail < text.size()) append_collapsed(parts, "…", false);
    return parts;
}

}  // namespace ludra::search
