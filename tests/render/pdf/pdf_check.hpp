// SPDX-License-Identifier: MIT
// Renders conversations to real PDF files and reads them back with
// poppler-utils; records every drawn box for the layout checks.
#pragma once

#include "core/render/pdf/pdf_canvas.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/pdf/pdf_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ludra::test {

// PDF tests read in English; skipped where this machine has no PDF engine or fonts.
class EnglishPdfTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

struct Box {
    int page = 0;
    double x = 0, y = 0, w = 0, h = 0;
    std::string what;
};

struct RenderedPdf {
    std::filesystem::path path;
    std::vector<Box> boxes;
    pdf::Geometry geometry;
    double seconds = 0;
};

// Renders into `dir`/`name`.pdf with a box recorder (and copies the file to
// LUDRA_PDF_KEEP_DIR when that is set, for looking at the pages).
RenderedPdf render_to_file(const std::filesystem::path& dir, const std::string& name, const std::string& title,
                           const MessageList& messages, PdfRenderOptions options = {});

std::string run_command(const std::string& cmd);
int pdf_pages(const std::filesystem::path& pdf);
std::string pdf_info(const std::filesystem::path& pdf);
std::string pdf_text(const std::filesystem::path& pdf, int first = 0, int last = 0);
std::string pdf_urls(const std::filesystem::path& pdf);
std::string pdf_fonts(const std::filesystem::path& pdf);
std::size_t count_of(const std::string& haystack, const std::string& needle);
// The recorded boxes of one kind ("code", "text", "table-head", ...).
std::vector<Box> boxes_of(const RenderedPdf& r, const std::string& what);

// Boxes outside the page, or (apart from footers) outside the text area by
// more than `tolerance` points, as readable lines; empty when all is well.
std::vector<std::string> layout_violations(const RenderedPdf& r, double tolerance = 1.5);

}  // namespace ludra::test
