// SPDX-License-Identifier: MIT
// The two style sheets of the saved page, the theme values of the modern one,
// the font stacks and the assistant's brand mark.
#pragma once

#include "core/render/brand_assets.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

struct HtmlTheme {
    std::string bg = "#f7f7f8";
    std::string accent = "#1a73e8";
    std::string user_bubble = "#f1f3f4";
    std::string user_bubble_border = "#e4e7ea";
    std::string code_bg = "#0d1117";
    std::string code_text = "#e6edf3";
    std::string code_label = "#9aa0a6";  // language over the code: at least 4.5:1 on code_bg
    std::string pyg_style = "monokai";
    std::string code_bg_dark = "#0d1117";
    std::string code_text_dark = "#e6edf3";
    std::string code_label_dark = "#9aa0a6";
    std::string pyg_style_dark = "monokai";
};

// This edition's theme: warm paper background, white light-mode code blocks.
HtmlTheme claude_html_theme();

inline constexpr std::string_view kModernFontStack = "'Helvetica Neue',Meiryo,'Yu Gothic','Segoe UI',sans-serif";
inline constexpr std::string_view kSimpleFontStack = "-apple-system,BlinkMacSystemFont,Segoe UI,Helvetica,Arial";
// The assistant glyph drawn when no logo file is available.
inline constexpr std::string_view kAssistantGlyphCss =
    "linear-gradient(135deg,#d4a27f,#c77b50);box-shadow:0 0 16px rgba(199,123,80,.18)";

// A font family from the settings (quotes removed) put first before the stack.
std::string font_stack(std::string_view family, std::string_view stack);

// Token colour rules of a named highlighter scheme, scoped under `scope`;
// an unknown scheme gives those of "monokai".
std::string token_css_rules(std::string_view scheme, std::string_view scope);

struct ModernSheetOptions {
    HtmlTheme theme;
    std::string font;                          // the full font stack
    std::optional<std::string> logo_uri;       // data URI of the light logo
    std::optional<std::string> dark_logo_uri;  // data URI of a dark logo
};
std::string modern_style_sheet(const ModernSheetOptions& options);
std::string simple_style_sheet(std::string_view font);

// The brand logo as "data:image/svg+xml;base64,...": looked up in each folder
// in turn, cached per file; none when no folder holds a readable file.
std::optional<std::string> brand_logo_data_uri(const std::vector<std::filesystem::path>& folders,
                                               std::string_view file_name = kLogoFileName);

}  // namespace ludra
