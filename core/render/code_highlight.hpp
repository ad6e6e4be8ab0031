// SPDX-License-Identifier: MIT
// Syntax highlighting shared by the HTML and PDF renderers: a code block is cut
// into token runs, each with a style kind; colours come from a scheme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

enum class TokenKind : std::uint8_t {
    Normal, Keyword, ControlFlow, Function, Variable, Operator, BuiltIn, Extension, Preprocessor,
    Attribute, Char, SpecialChar, String, VerbatimString, SpecialString, Import, DataType,
    DecVal, BaseN, Float, Constant, Comment, Documentation, Annotation, CommentVar, RegionMarker,
    Information, Warning, Alert, Error, Others,
};

struct TokenRun {
    std::size_t offset = 0;  // byte offset into the code
    std::size_t length = 0;  // bytes
    TokenKind kind = TokenKind::Normal;
};

struct HighlightResult {
    bool highlighted = false;  // false: no lexer was found, the block stays plain
    std::string lexer_name;    // the definition used
    std::vector<TokenRun> runs;  // cover the code in order, no gaps
};

// Finds a lexer by language name (aliases), else by file-name extension, else a
// small content guess. Thread-safe: each call borrows a definition repository
// that no other thread uses meanwhile.
HighlightResult highlight_code(std::string_view code, std::string_view lang);

// How many threads highlight the blocks of one long page at once.
std::size_t code_highlight_threads();
// Loads the common language definitions into `highlighters` highlighters
// (compiling their patterns), so that the first save does not pay for them.
// Meant for the start-up warm-up thread; takes a few hundred milliseconds.
void warm_up_code_highlighting(std::size_t highlighters = code_highlight_threads());

struct TokenColour {
    std::uint32_t rgb = 0;  // 0xRRGGBB
    bool bold = false;
    bool italic = false;
};
// Colours of a token kind in the light or the dark scheme of the pages.
TokenColour token_colour(TokenKind kind, bool dark);

// Named colour schemes of the HTML style sheet ("default", "monokai").
// token_scheme_colour gives false for an unknown scheme or a kind that the
// scheme leaves in the plain text colour.
bool token_scheme_known(std::string_view scheme);
bool token_scheme_colour(std::string_view scheme, TokenKind kind, TokenColour& out);

// Display name for a code header, e.g. "python" -> "Python".
std::string code_language_display_name(std::string_view lang);

}  // namespace ludra
