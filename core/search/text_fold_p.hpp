// SPDX-License-Identifier: MIT
// What each character is to the search and what it becomes: the one place
// that decides how text is folded, for indexing and for queries alike.
#pragma once

#include <cstdint>
#include <string>

namespace ludra::search {

enum class CharKind : std::uint8_t {
    Separator,  // spaces, punctuation, unassigned
    Word,       // letters, digits and marks of scripts written with spaces
    Cjk,        // Han, Hiragana, Katakana, Hangul: no spaces between words
    Symbol,     // pictographs and other symbols: one token each
    Joiner,     // zero-width joiners, variation selectors, skin tones: vanish
};

struct FoldedChar {
    CharKind kind = CharKind::Separator;
    // The folded form in UTF-8: lower case, narrow, without accents for the
    // Latin, Greek and Cyrillic scripts. May be empty (a stripped accent).
    std::string text;
    // Cjk only: a sound mark (dakuten, handakuten) to combine with the
    // character before it.
    bool sound_mark = false;
};

// Looked up once per character and thread, then cached.
const FoldedChar& fold_char(char32_t c);

// Decodes one UTF-8 character at `i`; advances `i`. Invalid bytes give
// U+FFFD and advance one byte.
char32_t next_utf8(const char* s, std::size_t n, std::size_t& i);

// The composed form of a CJK character and a sound mark (カ + ゛ -> ガ), or 0.
char32_t compose_sound_mark(char32_t base, char32_t mark);

}  // namespace ludra::search
