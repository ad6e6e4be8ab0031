// SPDX-License-Identifier: MIT
// Markdown to HTML for assistant, tool and participant messages (cmark-gfm
// with tables, strikethrough, autolinks and hard breaks), with the code-block
// markers placed where they stood and raw HTML shown as text.
#pragma once

#include "core/model/message_model.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ludra {

namespace math {
class MathCache;
}

// What a message brings to the conversion besides its text.
struct MarkdownSources {
    const std::vector<CodeBlock>* code_blocks = nullptr;
    // When set, image markers become pictures in the flow (embed form);
    // otherwise they stay as typed.
    const std::vector<ImageBlock>* image_blocks = nullptr;
    // When set, TeX formulas are typeset through it.
    math::MathCache* math = nullptr;
};

// Converts one message text. Caption, product and chart markers come out as
// their literal (escaped) marker text for the later block passes.
std::string markdown_to_html(std::string_view text, const MarkdownSources& sources);

// The converter as the renderer set offers it: text and code blocks.
std::string text_to_html(std::string_view text, const std::vector<CodeBlock>& code_blocks);

// The conversion used when the Markdown converter cannot run: fenced code
// blocks and escaped paragraphs.
std::string simple_text_to_html(std::string_view text);

namespace html {
// <img src alt> for an image block (escaped), "" when it has no usable source.
std::string image_tag(const ImageBlock& block);
// The block's source (data URI, else address) when a page may load it.
std::string image_source(const ImageBlock& block);
// <pre><code class="language-LANG">escaped body</code></pre>
std::string code_block_html(const CodeBlock& block);
}  // namespace html

}  // namespace ludra
