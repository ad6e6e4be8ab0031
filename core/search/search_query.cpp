// SPDX-License-Identifier: MIT
#include "core/search/search_query.hpp"

#include "core/base/text_util.hpp"
#include "core/search/search_tokenizer.hpp"
#include "core/search/text_fold_p.hpp"

#include <ctime>

namespace ludra::search {
namespace {

// Sets `len` only when it returns true, so callers may skip by it only then. `i` must lie inside
// `s`, since `s[i]` is read unchecked. The ideographic space takes three bytes, hence the length.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        len = 1;
        return true;
    }
    if (s.substr(i, 3) == "\xE3\x80\x80") {  // ideographic space
        len = 3;
        return true;
    }
    return false;
}

// A filter name and the byte length of what ends it (":" or "：").
std::optional<std::pair<std::string, std::size_t>> filter_name(std::string_view word) {
    static const char* const kNames[] = {"project", "tag", "role", "after", "before"};
    for (const char* name : kNames) {
        const std::size_t n = std::char_traits<char>::length(name);
        // A word no longer than the name has no room for a colon, and leaving here keeps `word[n]`
        // in range: plain `tag` stays a search word. The returned length covers name and colon: 4
        // for `Tag:x`, 6 with the full-width colon.
        if (word.size() <= n || to_lower_ascii(word.substr(0, n)) != name) continue;
        if (word[n] == ':') return std::make_pair(std::string(name), n + 1);
        if (word.substr(n, 3) == "\xEF\xBC\x9A") return std::make_pair(std::string(name), n + 3);  // full-width colon
    }
    return std::nullopt;
}

// The closing quote is optional, so a half-typed `"Side pro` already gives `Side pro`. The second
// empty check covers a value that is a single quote.
std::string unquote(std::string_view v) {
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        if (!v.empty() && v.back() == '"') v.remove_suffix(1);
    }
    return std::string(v);
}

// Missing parts keep the default 1, so `2025` gives 2025-01-01 and `2025-3` gives 2025-03-01. The
// whole value must be consumed; `2025-` fails because an empty part follows the separator.
std::optional<CivilDate> parse_date(std::string_view v) {
    // YYYY, YYYY-MM or YYYY-MM-DD, with -, / or . between the parts.
    int parts[3] = {0, 1, 1};
    int count = 0;
    std::size_t i = 0;
    for (;;) {
        // Reached with three parts only when another separator followed the day, as in
        // `2025-03-01-`.
        if (count == 3) return std::nullopt;
        std::size_t j = i;
        int value = 0;
        while (j < v.size() && v[j] >= '0' && v[j] <= '9' && j - i < 5) value = value * 10 + (v[j++] - '0');
        const std::size_t len = j - i;
        // The digit loop stops after five, which keeps `value` small and still lets a five-digit
        // year be told from a four-digit one and refused here.
        if (len == 0 || (count == 0 ? len != 4 : len > 2)) return std::nullopt;
        parts[count++] = value;
        if (j == v.size()) break;
        if (v[j] != '-' && v[j] != '/' && v[j] != '.') return std::nullopt;
        i = j + 1;
    }
    CivilDate d{parts[0], parts[1], parts[2]};
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February accepts 29 in every year; for 2025-02-29 the `mktime` in local_day_start() moves on
    // to 1 March.
    if (d.year < 1970 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > kDays[d.month - 1]) return std::nullopt;
    return d;
}

// Folds the value first and maps the aliases to one name per role, so `role:human` and `role:user`
// end up as the same entry in `roles`.
std::optional<std::string> parse_role(std::string_view v) {
    const std::string k = fold_key(v);
    if (k == "user" || k == "human" || k == "ユーザー" || k == "you") return "user";
    if (k == "assistant" || k == "claude" || k == "アシスタント" || k == "ai") return "assistant";
    if (k == "system" || k == "システム") return "system";
    if (k == "tool" || k == "ツール") return "tool";
    if (k == "participant" || k == "other" || k == "他のユーザー") return "participant";
    return std::nullopt;
}

// Judges by the first character alone.
bool is_cjk_token(std::string_view token) {
    if (token.empty()) return false;
    std::size_t i = 0;
    return fold_char(next_utf8(token.data(), token.size(), i)).kind == CharKind::Cjk;
}

void add_term(ParsedQuery& q, std::string text, bool phrase, bool prefix, bool exclude) {
    QueryTerm term;
    term.text = std::move(text);
    term.phrase = phrase;
    term.exclude = exclude;
    tokenize(term.text, TokenizeFor::Query, [&term](const Token& t) {
        term.tokens.emplace_back(t.text);
        return true;
    });
    if (term.tokens.empty()) return;  // only punctuation: nothing to find
    // The star applies to the last token only, and is ignored when that token is CJK: `検索*`
    // searches like `検索`. This needs the tokens, so it comes after tokenize().
    term.prefix = prefix && !is_cjk_token(term.tokens.back());
    q.terms.push_back(std::move(term));
}

// `value` comes unquoted, while `typed` is the whole word, kept for `invalid` so the user can be
// shown what was not understood.
void add_filter(ParsedQuery& q, const std::string& name, const std::string& value, std::string_view typed) {
    if (trim_view(value).empty()) return;  // still being typed
    if (name == "project") {
        q.projects.push_back(trim(value));
    } else if (name == "tag") {
        std::string tag = trim(value);
        // `tag:#work` and `tag:work` are the same filter; a lone `#` adds none.
        if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
        if (!tag.empty()) q.tags.push_back(tag);
    } else if (name == "role") {
        if (auto r = parse_role(value)) q.roles.push_back(*r);
        else q.invalid.emplace_back(typed);
    } else {
        // Only `after` and `before` are left of the names filter_name() returns. When one is
        // repeated, the last valid date wins.
        auto d = parse_date(trim(value));
        if (!d) q.invalid.emplace_back(typed);
        else if (name == "after") q.after = d;
        else q.before = d;
    }
}

}  // namespace

bool ParsedQuery::has_positive_terms() const {
    for (const auto& t : terms)
        if (!t.exclude) return true;
    return false;
}

// Entries in `invalid` do not count: `after:2025-13` alone leaves a query without filters, for
// which the search returns no results.
bool ParsedQuery::has_filters() const {
    return !projects.empty() || !tags.empty() || !roles.empty() || after || before;
}

// Each round consumes one space, one quoted phrase or one bare word, and always moves `i` forward.
// Unclosed quotes run to the end of the input, so a query can be parsed while it is being typed.
ParsedQuery parse_query(std::string_view s) {
    ParsedQuery q;
    std::size_t i = 0, sp = 0;
    while (i < s.size()) {
        if (is_space_at(s, i, sp)) {
            i += sp;
            continue;
        }
        bool exclude = false;
        // A minus excludes only directly before something; followed by a space or at the end it
        // stays part of a word. In `e-mail` it is never tested here, because the bare-word loop
        // has already taken it. The bounds check also keeps `s[i]` valid after the step.
        if (s[i] == '-' && i + 1 < s.size() && !is_space_at(s, i + 1, sp)) {
            exclude = true;
            ++i;
        }
        if (s[i] == '"') {
            const std::size_t close = s.find('"', i + 1);
            const std::size_t end = close == std::string_view::npos ? s.size() : close;
            std::string text(s.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? s.size() : close + 1;
            bool prefix = false;
            while (i < s.size() && s[i] == '*') prefix = true, ++i;
            add_term(q, std::move(text), true, prefix, exclude);
            continue;
        }
        // A bare word runs to the next space; a quoted part inside it
        // (project:"Side project") may hold spaces.
        const std::size_t start = i;
        while (i < s.size() && !is_space_at(s, i, sp)) {
            if (s[i] == '"') {
                const std::size_t close = s.find('"', i + 1);
                i = close == std::string_view::npos ? s.size() : close + 1;
            } else {
                ++i;
            }
        }
        std::string_view word = s.substr(start, i - start);
        if (auto f = filter_name(word)) {
            // Filters cannot be negated: `-tag:x` is reported as not understood, with its minus
            // put back.
            if (exclude) q.invalid.push_back("-" + std::string(word));
            else add_filter(q, f->first, unquote(word.substr(f->second)), word);
            continue;
        }
        bool prefix = false;
        while (!word.empty() && word.back() == '*') {
            prefix = true;
            word.remove_suffix(1);
        }
        // Quotes left inside a bare word become spaces, so `foo"bar baz"` is one term with the
        // text `foo bar baz `.
        add_term(q, replace_all(std::string(word), "\"", " "), false, prefix, exclude);
    }
    return q;
}

// `python pyth*` becomes `"python" AND "pyth" *`. The star stays outside the quotes, where FTS5
// reads it as the prefix mark and not as text. Excluded terms are joined with OR, since one of
// them is enough to rule a conversation out.
std::string match_expression(const ParsedQuery& q, bool excluded) {
    std::string out;
    for (const auto& t : q.terms) {
        if (t.exclude != excluded) continue;
        if (!out.empty()) out += excluded ? " OR " : " AND ";
        out += '"' + replace_all(t.text, "\"", "\"\"") + '"';
        if (t.prefix) out += " *";
    }
    return out;
}

std::string fold_key(std::string_view text) {
    std::string out;
    bool space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const FoldedChar& f = fold_char(next_utf8(text.data(), text.size(), i));
        if (f.kind == CharKind::Separator) {
            // A separator is only remembered and written before the next kept character. Runs
            // therefore shrink to one space, and none appears at either end. Joiners vanish
            // without splitting the word.
            space = !out.empty();
            continue;
        }
        if (f.kind == CharKind::Joiner) continue;
        if (space) out += ' ';
        space = false;
        out += f.text;
    }
    return out;
}

std::int64_t local_day_start(const CivilDate& d) {
    // `tm` counts years from 1900 and months from 0, so 2025-03-01 is 125, 2, 1. With `tm_isdst`
    // at -1 the C library works out whether daylight saving applies on that day.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace ludra::search
