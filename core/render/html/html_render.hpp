// SPDX-License-Identifier: MIT
// The HTML renderer: one self-contained page per conversation, in the
// "modern" (chat-like, dark mode, highlighted code) or the "simple" style.
#pragma once

#include "core/render/html/html_styles.hpp"
#include "core/model/message_model.hpp"
#include "core/render/renderers.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

// What the edition fixes about the page.
struct HtmlRenderOptions {
    HtmlTheme theme = claude_html_theme();
    // Folders searched for the logo file; empty means the program's own.
    std::vector<std::filesystem::path> logo_folders;
    // Threads writing a long conversation's blocks (0: one per core, up to four).
    std::size_t threads = 0;
};

// Reads HTML_STYLE and HTML_FONT_FAMILY (environment, then settings).
std::string render_html(const RenderArgs& args);
std::string render_html(const RenderArgs& args, const HtmlRenderOptions& options);

// A user message part shown literally: paragraphs, its code blocks and
// images where their markers stood, a trailing shared address as a link.
std::string user_content_html(const MessageRecord& message, std::string_view text);

}  // namespace ludra
