// SPDX-License-Identifier: MIT
#include "core/render/html/html_artifacts_p.hpp"

#include "core/i18n/i18n.hpp"
#include "core/model/markers.hpp"
#include "core/render/artifacts.hpp"
#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_util_p.hpp"
#include "core/base/text_util.hpp"

namespace ludra::html {
namespace {

// Turns a code block into page HTML in one of two ways: as a card whose body is escaped plain text
// or rendered Markdown, chosen by artifact_shape, or as a labelled iframe that carries the whole
// page in its srcdoc attribute. The page gets its content policy first and is escaped as an
// attribute afterwards, so the policy travels inside the frame. No state is kept between calls.
std::string heading_html(std::string_view heading) {
    if (trim_view(heading).empty()) return {};
    return "<div class=\"artifact-title\">" + escape_html(trim(heading)) + "</div>";
}

// The policy goes first in the document, after a doctype when there is one
// (a doctype further down would put the page in quirks mode).
std::string with_policy(std::string_view page) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPreviewPolicy) + "\">";
    std::size_t at = 0;
    while (at < page.size() && (page[at] == ' ' || page[at] == '\n' || page[at] == '\r' || page[at] == '\t')) ++at;
    // Nine is the length of the doctype opening. On a shorter page substr returns what is left,
    // and at never passes the end, so the call cannot throw.
    if (to_lower_ascii(page.substr(at, 9)) == "<!doctype") {
        const std::size_t close = page.find('>', at);
        if (close != std::string_view::npos) {
            return std::string(page.substr(0, close + 1)) + meta + std::string(page.substr(close + 1));
        }
    }
    // Also reached when a doctype is never closed; the policy then goes before everything, leading
    // blanks included.
    return meta + std::string(page);
}

}  // namespace

std::string document_card_html(const CodeBlock& block, std::string_view heading) {
    std::string body;
    if (artifact_shape(block) == ArtifactShape::TextDocument) {
        // CRLF pairs go first; replacing single carriage returns first would turn every pair into
        // two line breaks.
        std::string text = replace_all(replace_all(block.body, "\r\n", "\n"), "\r", "\n");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        body = "<div class=\"artifact-body artifact-plain\">" + escape_html(text) + "</div>";
    } else {
        // The document's own code blocks are fenced in its text; it brings no markers.
        body = "<div class=\"artifact-body\">" + markdown_to_html(block.body, MarkdownSources{}) + "</div>";
    }
    return "<div class=\"artifact-doc\">" + heading_html(heading) + body + "</div>";
}

std::string page_preview_html(const CodeBlock& block, std::string_view heading) {
    const std::string label = t("render.artifact.preview", "Preview");
    const std::string title = trim(heading).empty() ? label : label + ": " + trim(heading);
    return "<div class=\"artifact-preview\"><div class=\"artifact-preview-label\">" + escape_html(label) +
           "</div><iframe sandbox=\"\" referrerpolicy=\"no-referrer\" title=\"" + escape_attr(title) +
           "\" srcdoc=\"" + escape_attr(with_policy(block.body)) + "\"></iframe></div>";
}

}  // namespace ludra::html
