// SPDX-License-Identifier: MIT
// Artifacts among a message's code blocks: documents (Markdown or plain text
// that a reader wants as prose), pages (HTML with a preview) and code. Every
// format asks the same questions here.
#pragma once

#include "core/model/message_model.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ludra {

enum class ArtifactShape {
    Code,              // a code block (ordinary code, code artifacts, SVG sources)
    MarkdownDocument,  // prose written in Markdown: a story, a recipe, a report
    TextDocument,      // prose in plain text: line breaks kept, lines wrapped
};

ArtifactShape artifact_shape(const CodeBlock& block);
inline bool is_document(const CodeBlock& block) { return artifact_shape(block) != ArtifactShape::Code; }
// An HTML page artifact: kept as code, previewed beside it in the HTML page.
bool is_html_page_artifact(const CodeBlock& block);

// The bold label line that stands right before an artifact in the message
// text ("**Artifact: Story**"): when the last non-blank line of `before` is
// such a line and names the artifact's title, it is cut from `before` (with
// the blank lines after it) and returned without its asterisks.
std::optional<std::string> take_artifact_label(std::string& before, const CodeBlock& block);

// The heading a document card shows: the label taken from the text, else
// the artifact's title, else nothing.
std::string artifact_heading(const std::optional<std::string>& label, const CodeBlock& block);

// Shifts Markdown headings (ATX and setext) so that level 1 becomes
// `1 + shift`, capped at six. Fenced and indented code stays as it is.
std::string shift_markdown_headings(std::string_view markdown, int shift);

// Fence lines of the plain formats: three or more backticks or tildes after at
// most three spaces. The fence run length, 0 when `line` opens none.
std::size_t fence_run_length(std::string_view line, char& fence_char);

}  // namespace ludra
