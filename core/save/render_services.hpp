// SPDX-License-Identifier: MIT
// The renderers one save uses, one per format. The PDF renderer is absent
// where PDF support is missing.
#pragma once

#include "core/render/renderers.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace ludra {

// Thrown by a PDF renderer when the PDF facility cannot be used.
class PdfUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using RenderTextOp = std::function<std::string(const RenderArgs&)>;
using RenderPdfOp = std::function<void(const RenderArgs&, const std::filesystem::path&)>;

struct RenderServices {
    RenderTextOp render_markdown, render_html, render_text;
    RenderPdfOp render_pdf;  // empty when unavailable
    bool have_pdf() const { return static_cast<bool>(render_pdf); }
};

}  // namespace ludra
