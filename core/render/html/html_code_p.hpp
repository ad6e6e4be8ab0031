// SPDX-License-Identifier: MIT
// Code blocks of the modern page: syntax highlighting into token spans and
// the language header above each block.
#pragma once

#include "core/render/code_highlight.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ludra::html {

// The class of a token span ("k", "s", "c", ...); "" for plain text.
std::string_view token_css_class(TokenKind kind);

// Token spans for `code` (escaped), without a wrapper; "" when no lexer fits.
// The final line break is left out.
std::optional<std::string> highlight_to_spans(std::string_view code, std::string_view lang);

// Highlights every <pre><code class="language-LANG"> block and puts each
// block with a language in a "codewrap" with its "codelang" header, on up to
// `threads` threads (0: code_highlight_threads()).
std::string highlight_code_blocks(std::string_view html, std::size_t threads = 0);

}  // namespace ludra::html
