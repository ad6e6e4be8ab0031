// SPDX-License-Identifier: MIT
// The PDF renderer: draws a conversation onto pages with its own layout
// engine (cairo and pango), in the look of the modern HTML page.
#pragma once

#include "core/render/image_embed.hpp"
#include "core/render/pdf/pdf_canvas.hpp"
#include "core/render/renderers.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ludra {

// Raised when the PDF engine or every font is missing; the save answers it
// with the PDF dependency notice.
class PdfSupportError : public std::runtime_error {
public:
    PdfSupportError() : std::runtime_error("PDF support is required for PDF output") {}
};

struct PdfRenderOptions {
    pdf::DrawObserver observer;  // receives every drawn box (tests)
    ImageFetcher fetcher;        // web images; default fetch_image
    bool layout_helper = true;   // long conversations: lay out the second half on a helper thread
    // Threads that write the pages of a long conversation (0: two when the
    // machine has two cores or more; 1: all pages on the calling thread).
    std::size_t page_writers = 0;
};

// The finished PDF as bytes (the start-up warm-up uses this).
std::string render_pdf_bytes(const RenderArgs& args, const PdfRenderOptions& options = {});

// Writes the PDF to `out` through a temporary file in the same folder and a
// rename, so a failed render leaves no partial file. Returns true; write
// errors throw std::runtime_error, a missing engine PdfSupportError.
bool render_pdf(const RenderArgs& args, const std::filesystem::path& out, const PdfRenderOptions& options = {});

// "PDF output available": the engine works and at least one font loads.
bool pdf_output_available();
// The same question as the settings dialog asks it.
bool has_pdf_support();

}  // namespace ludra
