// SPDX-License-Identifier: MIT
#include "core/search/snippet_p.hpp"

#include "core/search/search_tokenizer.hpp"
#include "core/search/text_fold_p.hpp"

#include <algorithm>
#include <cstdint>

namespace ludra::search {
namespace {

struct Range {
    std::size_t start, end;
};

// A document token equal to token `k` of term `term` of the query.
struct TokenHit {
    std::size_t place;
    std::uint16_t term, k;
    std::size_t start, end;
};

// The byte ranges where the positive terms occur, found the way the index
// finds them: the same tokens at consecutive places. Only tokens that equal
// some query token are kept, so nothing is allocated per word of the text.
std::vector<Range> match_ranges(std::string_view text, const std::vector<QueryTerm>& terms) {
    std::vector<TokenHit> hits;
    std::size_t place = 0;
    bool first = true;
    tokenize(text, TokenizeFor::Document, [&](const Token& t) {
        if (!t.colocated && !first) ++place;
        first = false;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const QueryTerm& term = terms[i];
            if (term.exclude) continue;
            for (std::size_t k = 0; k < term.tokens.size(); ++k) {
                const std::string& q = term.tokens[k];
                const bool prefix = term.prefix && k + 1 == term.tokens.size();
                if (prefix ? t.text.substr(0, q.size()) == q : t.text == q)
                    hits.push_back(TokenHit{place, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(k), t.start, t.end});
            }
        }
        return true;
    });
    std::vector<Range> out;
    for (std::size_t h = 0; h < hits.size(); ++h) {
        if (hits[h].k != 0) continue;
        const std::size_t term = hits[h].term;
        const std::size_t m = terms[term].tokens.size();
        std::size_t end = hits[h].end;
        std::size_t next_k = 1;
        // Hits are in place order: look ahead for tokens 1..m-1 at the next places.
        for (std::size_t j = h + 1; j < hits.size() && next_k < m && hits[j].place <= hits[h].place + next_k; ++j) {
            if (hits[j].term == term && hits[j].k == next_k && hits[j].place == hits[h].place + next_k) {
                end = hits[j].end;
                ++next_k;
            }
        }
        if (next_k == m) out.push_back({hits[h].start, end});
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
    // A long message is read from its start only as far as needed: most
    // first matches are near the top.
    std::vector<Range> ranges;
    constexpr std::size_t kHead = 4096;
    if (text.size() > 2 * kHead) {
        const std::size_t cut = text.find_last_of(" \n", kHead);
        if (cut != std::string_view::npos && cut > kHead / 2) {
            ranges = match_ranges(text.substr(0, cut), terms);
            if (!ranges.empty() && ranges.front().start + 4 * chars + 8 >= cut) ranges.clear();
        }
    }
    if (ranges.empty()) ranges = match_ranges(text, terms);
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
