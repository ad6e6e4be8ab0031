// SPDX-License-Identifier: MIT
// The tokenizer of the search index, for Japanese and English alike. Runs of
// Han, Hiragana, Katakana and Hangul become overlapping character pairs, and
// every such character is also a token of its own, so that one- and
// two-character words are found; other scripts become words folded for case,
// width and accents. Queries go through the same rules.
#pragma once

#include <cstddef>
#include <type_traits>
#include <string_view>

struct sqlite3;

namespace ludra::search {

// The name under which the tokenizer is registered with SQLite's FTS5.
inline constexpr const char* kTokenizerName = "ludra";

enum class TokenizeFor {
    Document,  // text being indexed: pairs, plus each character at the same place
    Query,     // a query term: pairs only; a single character stays single
};

struct Token {
    std::string_view text;    // folded
    std::size_t start = 0;    // byte range of the original text it came from
    std::size_t end = 0;
    bool colocated = false;   // at the same place as the token before it
};

// Calls `sink` for every token in order; stops when it returns false.
// Returns false when stopped.
template <class Sink>
bool tokenize(std::string_view text, TokenizeFor mode, Sink&& sink);

// Registers the tokenizer with a connection. False when FTS5 is missing.
bool register_tokenizer(sqlite3* db);

// Implementation detail of tokenize().
using TokenSinkFn = bool (*)(void* ctx, const Token& token);
bool tokenize_with(std::string_view text, TokenizeFor mode, TokenSinkFn fn, void* ctx);

template <class Sink>
bool tokenize(std::string_view text, TokenizeFor mode, Sink&& sink) {
    return tokenize_with(
        text, mode, [](void* ctx, const Token& t) -> bool { return (*static_cast<std::remove_reference_t<Sink>*>(ctx))(t); },
        &sink);
}

}  // namespace ludra::search
