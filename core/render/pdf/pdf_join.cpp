// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_join_p.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <limits>

namespace ludra::pdf {
namespace {

// Joins several PDF files into one, with the pages in the places the caller asks for. Each part is
// read through its cross-reference table into a Part, and its page tree is checked to be one flat
// list of pages. The first part keeps its object numbers; objects of later parts are copied with
// new numbers and hang under the first part's page tree. A new table and trailer then close the
// document. Any structure outside this narrow form ends the join with no result. kNone marks a
// free or absent object number.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Open and Close each cover the dictionary, array and brace forms, so nesting is counted without
// telling the forms apart.
enum class Tok { Int, Number, Name, String, Open, Close, Keyword, End };

// Holds offsets instead of text, so that write_renumbered can copy the bytes between tokens
// unchanged.
struct Token {
    Tok kind = Tok::End;
    std::size_t begin = 0, end = 0;
};

// White space and delimiters both end a name, number or keyword, which is why "/Type/Pages" yields
// two names.
bool is_white(char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_delim(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}

// The tokens of PDF syntax between `pos` and `end`: numbers, names, strings,
// brackets and keywords; white space and comments are skipped.
class Lexer {
public:
    // The end is cut to the text's size, so a range that reaches too far gives End and not a read
    // past the text.
    Lexer(std::string_view s, std::size_t pos, std::size_t end) : s_(s), pos_(pos), end_(std::min(end, s.size())) {}

    // The next token (End at the end of the range), or nothing when the text
    // is no PDF syntax.
    std::optional<Token> next() {
        // Callers have to tell two outcomes apart: an End token for a finished range and an empty
        // optional for malformed text.
        skip_space();
        Token t;
        t.begin = pos_;
        if (pos_ >= end_) {
            t.end = pos_;
            return t;
        }
        const char c = s_[pos_];
        if (c == '(') {
            int depth = 0;
            while (pos_ < end_) {
                const char ch = s_[pos_];
                if (ch == '\\') {
                    // An escaped parenthesis does not count towards the depth. This step may pass
                    // the end of the range, which the test after the loop catches.
                    pos_ += 2;
                    continue;
                }
                // In "(a(b)c)" the depth runs 1, 2, 1, 0, and the string ends at the last
                // parenthesis.
                if (ch == '(') ++depth;
                if (ch == ')' && --depth == 0) break;
                ++pos_;
            }
            if (pos_ >= end_) return std::nullopt;
            ++pos_;
            t.kind = Tok::String;
        } else if (c == '<' && pos_ + 1 < end_ && s_[pos_ + 1] == '<') {
            pos_ += 2;
            t.kind = Tok::Open;
        } else if (c == '>' && pos_ + 1 < end_ && s_[pos_ + 1] == '>') {
            pos_ += 2;
            t.kind = Tok::Close;
        } else if (c == '<') {
            const std::size_t close = s_.find('>', pos_);
            if (close == std::string_view::npos || close >= end_) return std::nullopt;
            pos_ = close + 1;
            t.kind = Tok::String;
        } else if (c == '[' || c == '{') {
            ++pos_;
            t.kind = Tok::Open;
        } else if (c == ']' || c == '}') {
            ++pos_;
            t.kind = Tok::Close;
        } else if (c == '/') {
            ++pos_;
            while (pos_ < end_ && !is_white(s_[pos_]) && !is_delim(s_[pos_])) ++pos_;
            t.kind = Tok::Name;
        } else if (c == ')' || c == '>') {
            return std::nullopt;
        } else {
            // A sign counts as part of a number only in first position. "12" is an Int, "0.5" a
            // Number, and "R" or "obj" a Keyword.
            bool digits = true, dot = false;
            std::size_t i = pos_;
            while (pos_ < end_ && !is_white(s_[pos_]) && !is_delim(s_[pos_])) {
                const char ch = s_[pos_];
                if (ch == '.') dot = true;
                else if (!(ch >= '0' && ch <= '9') && !((ch == '-' || ch == '+') && pos_ == i)) digits = false;
                ++pos_;
            }
            t.kind = !digits ? Tok::Keyword : dot ? Tok::Number : Tok::Int;
        }
        t.end = pos_;
        return t;
    }

private:
    void skip_space() {
        while (pos_ < end_) {
            if (is_white(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '%') {
                while (pos_ < end_ && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
    }
    std::string_view s_;
    std::size_t pos_, end_;
};

std::optional<std::size_t> to_size(std::string_view s, const Token& t) {
    if (t.kind != Tok::Int) return std::nullopt;
    std::size_t v = 0;
    const char* first = s.data() + t.begin;
    const char* last = s.data() + t.end;
    // from_chars takes no plus sign, so it is skipped. Negative and overflowing numbers give
    // nothing.
    if (first < last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return v;
}

std::string_view text(std::string_view s, const Token& t) { return s.substr(t.begin, t.end - t.begin); }

bool is_keyword(std::string_view s, const Token& t, std::string_view word) {
    return t.kind == Tok::Keyword && text(s, t) == word;
}

// A reference "n 0 R" starting at toks[i]: its object number.
std::optional<std::size_t> ref_at(std::string_view s, const std::vector<Token>& toks, std::size_t i) {
    // Three tokens are needed, so an index near the end of the list simply gives no reference.
    if (i + 2 >= toks.size() || !is_keyword(s, toks[i + 2], "R")) return std::nullopt;
    auto n = to_size(s, toks[i]);
    auto gen = to_size(s, toks[i + 1]);
    // Only generation 0 is accepted, in line with the table check in read_part and the " 0 obj"
    // that is written out.
    if (!n || !gen || *gen != 0) return std::nullopt;
    return n;
}

// An object's value as tokens: from after "n 0 obj" up to the "stream" or
// "endobj" keyword.
struct ObjectText {
    std::vector<Token> toks;
    // The byte right after "obj", from where write_renumbered starts copying, white space
    // included.
    std::size_t value_begin = 0;
};

// Borrows the bytes of the caller's PdfPart, which must stay alive until the join is done.
// `offset` and `end` have an entry for each object number, while `order` lists only the objects in
// use.
struct Part {
    std::string_view s;
    std::vector<std::size_t> offset;  // by object number; kNone when free
    std::vector<std::size_t> end;     // where each object's bytes end
    std::vector<std::size_t> order;   // object numbers in file order
    // Start of the cross-reference table, and with it the end of the last object.
    std::size_t xref = 0;
    std::size_t catalog = kNone, info = kNone, pages = kNone;
    std::vector<std::size_t> kids;
};

std::optional<ObjectText> read_object(const Part& p, std::size_t n) {
    // Needs `end` as well as `offset`, so read_part may call this only after it has worked out
    // where the objects end.
    if (n >= p.offset.size() || p.offset[n] == kNone) return std::nullopt;
    Lexer lex(p.s, p.offset[n], p.end[n]);
    auto num = lex.next();
    auto gen = lex.next();
    auto obj = lex.next();
    if (!num || !gen || !obj || to_size(p.s, *num) != n || to_size(p.s, *gen) != std::size_t(0) ||
        !is_keyword(p.s, *obj, "obj"))
        return std::nullopt;
    ObjectText out;
    out.value_begin = obj->end;
    for (;;) {
        auto t = lex.next();
        if (!t || t->kind == Tok::End) return std::nullopt;  // no end of the object
        // Stopping at "stream" keeps the lexer out of the stream's data, which is arbitrary bytes
        // and not PDF syntax.
        if (is_keyword(p.s, *t, "stream") || is_keyword(p.s, *t, "endobj")) break;
        out.toks.push_back(*t);
    }
    return out;
}

// The top-level entries of a dictionary: each key with the index of its
// value's first token.
std::optional<std::vector<std::pair<std::string_view, std::size_t>>> dict_entries(std::string_view s,
                                                                                  const std::vector<Token>& toks) {
    // In "<< /Type /Page /Parent 1 0 R /Box [0 0 9 9] >>" the values start at tokens 2, 4 and 8: a
    // name takes one token, a reference three, and an array runs to its closing bracket.
    if (toks.empty() || toks[0].kind != Tok::Open || text(s, toks[0]) != "<<") return std::nullopt;
    std::vector<std::pair<std::string_view, std::size_t>> out;
    std::size_t i = 1;
    while (i < toks.size()) {
        // The bracket that closes the outer dictionary; nested ones were passed over together with
        // their values.
        if (toks[i].kind == Tok::Close) return out;
        if (toks[i].kind != Tok::Name || i + 1 >= toks.size()) return std::nullopt;
        out.emplace_back(text(s, toks[i]), i + 1);
        std::size_t v = i + 1;
        if (toks[v].kind == Tok::Open) {
            int depth = 0;
            do {
                if (toks[v].kind == Tok::Open) ++depth;
                if (toks[v].kind == Tok::Close) --depth;
                ++v;
            } while (depth > 0 && v < toks.size());
            if (depth > 0) return std::nullopt;
        } else if (ref_at(s, toks, v)) {
            v += 3;
        } else {
            ++v;
        }
        i = v;
    }
    // The tokens ran out before the dictionary was closed.
    return std::nullopt;
}

std::optional<std::size_t> dict_ref(std::string_view s, const std::vector<Token>& toks,
                                    const std::vector<std::pair<std::string_view, std::size_t>>& entries,
                                    std::string_view key) {
    // A missing key and a value that is no reference both give nothing.
    for (const auto& [k, v] : entries)
        if (k == key) return ref_at(s, toks, v);
    return std::nullopt;
}

bool dict_has_name(std::string_view s, const std::vector<Token>& toks,
                   const std::vector<std::pair<std::string_view, std::size_t>>& entries, std::string_view key,
                   std::string_view name) {
    // Keys and names are compared with their leading slash.
    for (const auto& [k, v] : entries)
        if (k == key) return toks[v].kind == Tok::Name && text(s, toks[v]) == name;
    return false;
}

std::optional<Part> read_part(std::string_view s) {
    Part p;
    p.s = s;
    // The last occurrence counts, and it must lie within the final 1024 bytes.
    const std::size_t sx = s.rfind("startxref");
    if (sx == std::string_view::npos || s.size() - sx > 1024) return std::nullopt;
    {
        Lexer lex(s, sx + 9, s.size());
        auto t = lex.next();
        auto at = t ? to_size(s, *t) : std::nullopt;
        // The table has to start before the keyword that points to it.
        if (!at || *at >= sx) return std::nullopt;
        p.xref = *at;
    }
    Lexer lex(s, p.xref, sx);
    auto t = lex.next();
    // A cross-reference stream starts with an object header in place of this word, so files that
    // use one are refused.
    if (!t || !is_keyword(s, *t, "xref")) return std::nullopt;
    for (;;) {
        t = lex.next();
        if (!t) return std::nullopt;
        if (is_keyword(s, *t, "trailer")) break;
        // Each section starts with its first object number and its count. After "0 2", the entries
        // "0000000000 65535 f" and "0000000015 00000 n" leave number 0 free and put object 1 at
        // byte 15.
        auto first = to_size(s, *t);
        auto count_tok = lex.next();
        auto count = count_tok ? to_size(s, *count_tok) : std::nullopt;
        if (!first || !count || *first + *count > s.size()) return std::nullopt;  // more objects than bytes
        // Numbers that no section covers stay kNone and count as free.
        if (p.offset.size() < *first + *count) p.offset.resize(*first + *count, kNone);
        for (std::size_t i = 0; i < *count; ++i) {
            auto off_tok = lex.next();
            auto gen_tok = lex.next();
            auto kind = lex.next();
            if (!off_tok || !gen_tok || !kind) return std::nullopt;
            auto off = to_size(s, *off_tok);
            auto gen = to_size(s, *gen_tok);
            if (!off || !gen) return std::nullopt;
            if (is_keyword(s, *kind, "n")) {
                // An object in use must have generation 0 and start before the table.
                if (*gen != 0 || *off >= p.xref) return std::nullopt;
                p.offset[*first + i] = *off;
            } else if (!is_keyword(s, *kind, "f")) {
                return std::nullopt;
            }
        }
    }
    // The trailer: the catalog and the document information.
    std::vector<Token> trailer;
    // Collects tokens until the outermost bracket closes; "startxref" lies outside the lexer's
    // range.
    for (int depth = 0;;) {
        t = lex.next();
        if (!t || t->kind == Tok::End) return std::nullopt;
        trailer.push_back(*t);
        if (t->kind == Tok::Open) ++depth;
        if (t->kind == Tok::Close && --depth == 0) break;
    }
    auto entries = dict_entries(s, trailer);
    if (!entries) return std::nullopt;
    // Only this one table is read, so files that continue in an older or additional one are
    // refused, as are encrypted files.
    for (const auto& [key, v] : *entries)
        if (key == "/Encrypt" || key == "/Prev" || key == "/XRefStm") return std::nullopt;
    auto root = dict_ref(s, trailer, *entries, "/Root");
    if (!root) return std::nullopt;
    p.catalog = *root;
    // The information dictionary is optional, the catalog is not.
    if (auto info = dict_ref(s, trailer, *entries, "/Info")) p.info = *info;

    // Numbers that cairo reserved but never wrote keep an entry that points
    // at another object: they count as free (a reference to them is null).
    for (std::size_t n = 0; n < p.offset.size(); ++n) {
        if (p.offset[n] == kNone) continue;
        // The object's own end is not known yet, so the range reaches to the table; only three
        // tokens are read from it.
        Lexer head(s, p.offset[n], p.xref);
        auto num = head.next();
        auto gen = head.next();
        auto obj = head.next();
        if (!num || !gen || !obj || to_size(s, *num) != n || to_size(s, *gen) != std::size_t(0) ||
            !is_keyword(s, *obj, "obj"))
            p.offset[n] = kNone;
        else
            p.order.push_back(n);
    }
    // Where each object ends: where the next one starts.
    std::sort(p.order.begin(), p.order.end(), [&](std::size_t a, std::size_t b) { return p.offset[a] < p.offset[b]; });
    p.end.assign(p.offset.size(), kNone);
    // With objects at 15, 90 and 200 and the table at 300, the ends are 90, 200 and 300. White
    // space after an object thus belongs to it and is copied along.
    for (std::size_t i = 0; i < p.order.size(); ++i)
        p.end[p.order[i]] = i + 1 < p.order.size() ? p.offset[p.order[i + 1]] : p.xref;
    // The catalog must exist, and a named information object too: join_pdf_parts writes both
    // numbers into the new trailer.
    if (p.catalog >= p.offset.size() || p.offset[p.catalog] == kNone) return std::nullopt;
    if (p.info != kNone && (p.info >= p.offset.size() || p.offset[p.info] == kNone)) return std::nullopt;

    // The page tree: one node whose kids are the pages.
    auto cat = read_object(p, p.catalog);
    if (!cat) return std::nullopt;
    auto cat_entries = dict_entries(s, cat->toks);
    if (!cat_entries) return std::nullopt;
    auto pages = dict_ref(s, cat->toks, *cat_entries, "/Pages");
    if (!pages) return std::nullopt;
    p.pages = *pages;
    auto tree = read_object(p, p.pages);
    if (!tree) return std::nullopt;
    auto tree_entries = dict_entries(s, tree->toks);
    if (!tree_entries || !dict_has_name(s, tree->toks, *tree_entries, "/Type", "/Pages")) return std::nullopt;
    std::optional<std::size_t> count;
    for (const auto& [key, v] : *tree_entries) {
        if (key == "/Count") {
            count = to_size(s, tree->toks[v]);
        } else if (key == "/Kids") {
            // The list of pages must stand in the dictionary itself; a reference to an array is
            // refused.
            if (text(s, tree->toks[v]) != "[") return std::nullopt;
            std::size_t i = v + 1;
            while (i < tree->toks.size() && tree->toks[i].kind != Tok::Close) {
                auto kid = ref_at(s, tree->toks, i);
                if (!kid) return std::nullopt;
                p.kids.push_back(*kid);
                // Each kid takes three tokens: number, generation and "R".
                i += 3;
            }
        } else if (key != "/Type") {
            return std::nullopt;  // inherited attributes would be lost
        }
    }
    // A part without pages is refused, as is one whose count disagrees with its list.
    if (!count || *count != p.kids.size() || p.kids.empty()) return std::nullopt;
    for (std::size_t kid : p.kids) {
        auto page = read_object(p, kid);
        if (!page) return std::nullopt;
        auto page_entries = dict_entries(s, page->toks);
        // A kid that is itself a /Pages node fails here, which keeps the tree flat.
        if (!page_entries || !dict_has_name(s, page->toks, *page_entries, "/Type", "/Page")) return std::nullopt;
    }
    return p;
}

// Writes object `n` of part `p` as object `map[n]` with every reference
// renumbered through `map`.
bool write_renumbered(std::string& out, const Part& p, std::size_t n, const std::vector<std::size_t>& map) {
    auto obj = read_object(p, n);
    if (!obj) return false;
    out += std::to_string(map[n]);
    out += " 0 obj";
    // Start of the source bytes not yet copied.
    std::size_t at = obj->value_begin;
    for (std::size_t i = 0; i < obj->toks.size(); ++i) {
        auto ref = ref_at(p.s, obj->toks, i);
        if (!ref) continue;
        // Fails for object 0, for numbers beyond the table, and for the information object when
        // the first part has none. Other free numbers do have a new number, which stays free in
        // the joined table.
        if (*ref >= map.size() || map[*ref] == kNone) return false;
        // With map[3] = 12, "/Parent 3 0 R" becomes "/Parent 12 0 R": the text before the number
        // is copied, the new number written, and copying resumes right after the old one, so " 0
        // R" comes from the source.
        out.append(p.s.substr(at, obj->toks[i].begin - at));
        out += std::to_string(map[*ref]);
        at = obj->toks[i].end;
        // Together with the loop's own step this passes all three tokens of the reference.
        i += 2;
    }
    // The rest holds any stream data and "endobj". It is copied byte for byte, so the stream's
    // length stays right.
    out.append(p.s.substr(at, p.end[n] - at));
    return true;
}

// Entries have a fixed width of 20 bytes, counting the space before the line feed, since readers
// find an entry by its position. Offset 15 gives "0000000015 00000 n ".
void append_xref_entry(std::string& out, std::size_t offset, bool used) {
    char entry[32];
    if (used) std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    else std::snprintf(entry, sizeof entry, "0000000000 65535 f \n");
    out += entry;
}

}  // namespace

std::optional<std::string> join_pdf_parts(const std::vector<PdfPart>& parts) {
    if (parts.empty()) return std::nullopt;
    std::vector<Part> read;
    read.reserve(parts.size());
    std::size_t total_pages = 0, total_bytes = 0;
    for (const PdfPart& part : parts) {
        auto p = read_part(part.bytes);
        // Every page needs exactly one place.
        if (!p || p->kids.size() != part.places.size()) return std::nullopt;
        total_pages += p->kids.size();
        total_bytes += part.bytes.size();
        read.push_back(std::move(*p));
    }
    // Which part and page goes to each place.
    std::vector<std::pair<std::size_t, std::size_t>> at_place(total_pages, {kNone, kNone});
    for (std::size_t k = 0; k < parts.size(); ++k) {
        for (std::size_t j = 0; j < parts[k].places.size(); ++j) {
            // Places count from 0 over the whole joined document. With places {0, 2} for the first
            // part and {1} for the second, the pages come out as first, second, first. As there
            // are as many places as pages, refusing duplicates and values out of range means that
            // no place stays empty.
            const int place = parts[k].places[j];
            if (place < 0 || static_cast<std::size_t>(place) >= total_pages ||
                at_place[static_cast<std::size_t>(place)].first != kNone)
                return std::nullopt;
            at_place[static_cast<std::size_t>(place)] = {k, j};
        }
    }

    const Part& head = read[0];
    std::string out;
    out.reserve(total_bytes + 64 * 1024);
    // The file header: everything before the first part's first object.
    out.append(head.s.substr(0, head.offset[head.order.front()]));
    std::vector<std::size_t> offsets(head.offset.size(), kNone);  // of the joined document, by object number

    // New numbers: the first part keeps its own, later parts follow in the
    // order of their numbers; their catalog, information and page tree give
    // way to those of the first part.
    std::vector<std::vector<std::size_t>> maps(read.size());
    // Starts behind the first part's numbers, so new ones cannot clash with them.
    std::size_t next = head.offset.size();
    for (std::size_t k = 0; k < read.size(); ++k) {
        const Part& p = read[k];
        auto& map = maps[k];
        map.assign(p.offset.size(), kNone);
        // Say the first part has 10 numbers and the second has 6, with pages 1, information 4 and
        // catalog 5. Then 2 and 3 become 10 and 11, and the other three map to the first part's
        // objects. Number 0 stays unmapped.
        for (std::size_t n = 1; n < p.offset.size(); ++n) {
            if (k == 0) map[n] = n;
            else if (n == p.catalog) map[n] = head.catalog;
            else if (n == p.info) map[n] = head.info;
            else if (n == p.pages) map[n] = head.pages;
            else map[n] = next++;
        }
    }
    offsets.resize(next, kNone);

    for (std::size_t k = 0; k < read.size(); ++k) {
        const Part& p = read[k];
        for (std::size_t n : p.order) {
            if (n == p.pages) {
                // Only the first part's page tree is written, with the pages of all parts. Page
                // references to a later part's tree, such as /Parent, were already mapped to this
                // one.
                if (k > 0) continue;
                offsets[n] = out.size();
                out += std::to_string(n);
                out += " 0 obj\n<< /Type /Pages\n   /Kids [";
                for (const auto& [part, page] : at_place) {
                    out += ' ';
                    // The page's number in its own part, translated by that part's map.
                    out += std::to_string(maps[part][read[part].kids[page]]);
                    out += " 0 R";
                }
                out += " ]\n   /Count ";
                out += std::to_string(total_pages);
                out += "\n>>\nendobj\n";
                continue;
            }
            if (k == 0) {
                offsets[n] = out.size();
                // Numbers in the first part do not change, so its objects are copied without
                // looking at their references.
                out.append(p.s.substr(p.offset[n], p.end[n] - p.offset[n]));
                continue;
            }
            if (n == p.catalog || n == p.info) continue;
            // Recorded before writing, as the table needs the position where the object starts.
            offsets[maps[k][n]] = out.size();
            if (!write_renumbered(out, p, n, maps[k])) return std::nullopt;
        }
    }

    const std::size_t xref = out.size();
    out += "xref\n0 ";
    out += std::to_string(offsets.size());
    out += '\n';
    // One section covers all numbers from 0. Number 0 and those never written become free entries,
    // so /Size equals the length of this list.
    for (std::size_t n = 0; n < offsets.size(); ++n) append_xref_entry(out, offsets[n], n > 0 && offsets[n] != kNone);
    out += "trailer\n<< /Size ";
    out += std::to_string(offsets.size());
    out += "\n   /Root ";
    out += std::to_string(head.catalog);
    out += " 0 R\n";
    if (head.info != kNone) {
        out += "   /Info ";
        out += std::to_string(head.info);
        out += " 0 R\n";
    }
    out += ">>\nstartxref\n";
    // The position noted before the table was written; read_part finds a table by the same entry.
    out += std::to_string(xref);
    out += "\n%%EOF\n";
    return out;
}

}  // namespace ludra::pdf
