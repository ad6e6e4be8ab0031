// SPDX-License-Identifier: MIT
// The piece of a message shown under a result, with the matches marked.
#pragma once

#include "core/search/search_index.hpp"
#include "core/search/search_query.hpp"

#include <string_view>
#include <vector>

namespace ludra::search {

// About `chars` characters of `text` around its first match of a positive
// term of `terms`, white space collapsed, "…" where it was cut. `found`
// tells whether anything matched (else the snippet is the text's start).
std::vector<SnippetPart> make_snippet(std::string_view text, const std::vector<QueryTerm>& terms, std::size_t chars,
                                      bool& found);

}  // namespace ludra::search
