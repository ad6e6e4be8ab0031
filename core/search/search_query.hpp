// SPDX-License-Identifier: MIT
// The query language of the search box and of `--search`:
//   words             python asyncio        (every word in one message)
//   Japanese terms    検索 / 検 / 全文検索    (any length, one character too)
//   exact phrases     "memory allocation"
//   prefixes          pyth*
//   exclusions        -java -"spring boot"  (leaves out conversations containing them)
//   filters           project:NAME tag:NAME role:user|assistant|...
//                     after:YYYY-MM-DD before:YYYY-MM-DD (also YYYY-MM, YYYY, with / or .)
// Filter values may be quoted (project:"Side project"); a full-width colon
// works too. Several project: or role: filters allow any of them; several
// tag: filters require all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::search {

struct QueryTerm {
    std::string text;      // as typed (without quotes, star or minus)
    bool phrase = false;   // typed in double quotes
    bool prefix = false;   // ended with *
    bool exclude = false;  // started with -
    std::vector<std::string> tokens;  // folded tokens; a term without tokens is dropped
};

struct CivilDate {
    int year = 0, month = 1, day = 1;
    bool operator==(const CivilDate&) const = default;
};

struct ParsedQuery {
    std::vector<QueryTerm> terms;
    std::vector<std::string> projects;  // as typed
    std::vector<std::string> tags;
    std::vector<std::string> roles;     // user, assistant, system, tool, participant
    std::optional<CivilDate> after;     // on or after this day
    std::optional<CivilDate> before;    // before this day
    std::vector<std::string> invalid;   // filters not understood, as typed (after:2025-13)

    bool has_positive_terms() const;
    bool has_filters() const;
    // Nothing to search for: no words and no filters.
    bool empty() const { return !has_positive_terms() && !has_filters() && terms.empty(); }
};

ParsedQuery parse_query(std::string_view text);

// The FTS5 match expression of the terms that must (or, with `excluded`,
// must not) occur: each term quoted, so nothing the user types is read as
// FTS5 syntax. Empty when there are no such terms.
std::string match_expression(const ParsedQuery& q, bool excluded);

// Filter values are compared folded (case, width, accents), as words are.
std::string fold_key(std::string_view text);

// Local midnight at the start of the day, in seconds since the epoch.
std::int64_t local_day_start(const CivilDate& d);

}  // namespace ludra::search
