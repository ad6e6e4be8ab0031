// SPDX-License-Identifier: MIT
// Artifacts in the page: documents as titled cards of rendered prose, HTML
// pages as a static, script-free preview beside their code.
#pragma once

#include "core/model/message_model.hpp"

#include <string>
#include <string_view>

namespace ludra::html {

// <div class="artifact-doc"> with the heading and the document: Markdown
// rendered as the page renders messages, plain text with its line breaks.
std::string document_card_html(const CodeBlock& block, std::string_view heading);

// <div class="artifact-preview"> holding an <iframe sandbox srcdoc>: the page
// as a picture of itself. The empty sandbox lets nothing in it run (no
// scripts, forms, pop-ups or plug-ins) and gives it an origin of its own; a
// content security policy inside keeps it from loading anything but inline
// styles and embedded pictures, so opening the saved file sends no requests.
std::string page_preview_html(const CodeBlock& block, std::string_view heading);

// The policy put into every preview.
inline constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; media-src data:";

}  // namespace ludra::html
