// SPDX-License-Identifier: MIT
#include "tests/render/pdf/pdf_check.hpp"

#include "core/i18n/i18n.hpp"
#include "core/render/html/html_render.hpp"

#include <array>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace ludra::test {

void EnglishPdfTest::SetUp() {
    if (!pdf_output_available()) GTEST_SKIP() << "no PDF engine or fonts";
    register_shared_translations();
    set_lang_override("en");
}

void EnglishPdfTest::TearDown() { set_lang_override(std::nullopt); }

RenderedPdf render_to_file(const std::filesystem::path& dir, const std::string& name, const std::string& title,
                           const MessageList& messages, PdfRenderOptions options) {
    RenderedPdf r;
    r.path = dir / (name + ".pdf");
    r.geometry = pdf::make_geometry(pdf::read_pdf_settings());
    auto* boxes = &r.boxes;
    options.observer = [boxes](const pdf::DrawnBox& b) {
        boxes->push_back(Box{b.page, b.x, b.y, b.w, b.h, std::string(b.what)});
    };
    RenderArgs args;
    args.title = title;
    args.url = "https://claude.ai/chat/0000-test";
    args.ts = "2024-06-01 12:00:00";
    args.messages = &messages;
    const auto t0 = std::chrono::steady_clock::now();
    render_pdf(args, r.path, options);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (const char* keep = std::getenv("LUDRA_PDF_KEEP_DIR")) {
        // The PDF and the HTML page of the same conversation, to look at side by side.
        std::filesystem::create_directories(keep);
        std::filesystem::copy_file(r.path, std::filesystem::path(keep) / (name + ".pdf"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(std::filesystem::path(keep) / (name + ".html"), std::ios::binary) << render_html(args);
    }
    return r;
}

std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::array<char, 65536> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

std::string pdf_info(const std::filesystem::path& pdf) { return run_command("pdfinfo " + quoted(pdf) + " 2>&1"); }

int pdf_pages(const std::filesystem::path& pdf) {
    std::istringstream in(pdf_info(pdf));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
    return -1;
}

std::string pdf_text(const std::filesystem::path& pdf, int first, int last) {
    std::string range;
    if (first > 0) range += " -f " + std::to_string(first);
    if (last > 0) range += " -l " + std::to_string(last);
    return run_command("pdftotext -enc UTF-8" + range + " " + quoted(pdf) + " - 2>/dev/null");
}

std::string pdf_urls(const std::filesystem::path& pdf) { return run_command("pdfinfo -url " + quoted(pdf) + " 2>&1"); }

std::string pdf_fonts(const std::filesystem::path& pdf) { return run_command("pdffonts " + quoted(pdf) + " 2>&1"); }

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

std::vector<Box> boxes_of(const RenderedPdf& r, const std::string& what) {
    std::vector<Box> out;
    for (const auto& b : r.boxes)
        if (b.what == what) out.push_back(b);
    return out;
}

std::vector<std::string> layout_violations(const RenderedPdf& r, double tol) {
    std::vector<std::string> out;
    const auto& g = r.geometry;
    for (const auto& b : r.boxes) {
        auto describe = [&](const char* why) {
            std::ostringstream s;
            s << why << ": page " << b.page + 1 << " " << b.what << " x=" << b.x << " y=" << b.y << " w=" << b.w
              << " h=" << b.h;
            out.push_back(s.str());
        };
        const double eps = 0.01;
        if (b.x < -eps || b.y < -eps || b.x + b.w > g.page_w + eps || b.y + b.h > g.page_h + eps) {
            describe("outside the page");
            continue;
        }
        // Footers sit in the bottom margin; the assistant glyph's corners
        // reach a point or two past the margins by its fixed geometry.
        if (b.what == "footer" || b.what == "glyph") continue;
        if (b.x < g.left - tol || b.y < g.top - tol || b.x + b.w > g.right + tol || b.y + b.h > g.bottom + tol)
            describe("outside the text area");
    }
    return out;
}

}  // namespace ludra::test
