// SPDX-License-Identifier: MIT
// Pages written on two threads into two PDFs and joined: the document must
// read back with poppler-utils as the one written on one thread does (text,
// order, footers, links, title, pictures, pixels). The joiner on its own:
// parts made by cairo, pages put in their places, input it refuses.
#include "core/i18n/i18n.hpp"
#include "core/render/pdf/pdf_join_p.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/base/text_util.hpp"
#include "tests/render/pdf/pdf_check.hpp"
#include "tests/render/pdf/pdf_fixtures.hpp"
#include "tests/support/temp_env.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ludra::test {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A long conversation with code, tables, Japanese, emoji and pictures, and
// links in answers from the first to the last pages, so that both threads
// meet all of them.
MessageList long_conversation() {
    ConversationOptions o;
    o.messages = 560;
    o.seed = 7;
    MessageList messages = make_conversation(o);
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (i % 40 == 1 && messages[i].role == "assistant")
            messages[i].text += "\n\nSee [the notes " + std::to_string(i) + "](https://example.com/notes/" +
                                std::to_string(i) + ") for more.";
    return messages;
}

// Pixels of one page as a grey PGM at a low resolution.
std::string page_pixels(const fs::path& pdf, int page, const fs::path& dir) {
    const fs::path base = dir / ("px-" + pdf.stem().string() + "-" + std::to_string(page));
    run_command("pdftoppm -gray -r 36 -f " + std::to_string(page) + " -l " + std::to_string(page) + " -singlefile '" +
                pdf.string() + "' '" + base.string() + "'");
    return read_bytes(base.string() + ".pgm");
}

// Per page, how many pictures it holds (pdfimages -list).
std::vector<int> pictures_per_page(const fs::path& pdf, int pages) {
    std::vector<int> per(static_cast<std::size_t>(pages) + 1, 0);
    const std::string list = run_command("pdfimages -list '" + pdf.string() + "' 2>/dev/null");
    for (const auto& line : split(list, '\n')) {
        const std::string t = trim(line);
        if (t.empty() || !(t[0] >= '0' && t[0] <= '9')) continue;
        const int page = std::atoi(t.c_str());
        if (page >= 1 && page <= pages) ++per[static_cast<std::size_t>(page)];
    }
    return per;
}

class PdfTwoWriters : public EnglishPdfTest {
protected:

    fs::path render(const std::string& name, const MessageList& messages, std::size_t writers) {
        RenderArgs args;
        args.title = "Two writers — 二つの書き手";
        args.url = "https://claude.ai/chat/0000-test";
        args.ts = "2024-06-01 12:00:00";
        args.messages = &messages;
        PdfRenderOptions options;
        options.page_writers = writers;
        const fs::path out = out_.path() / (name + ".pdf");
        render_pdf(args, out, options);
        return out;
    }

    ScopedEnv stamp_{"BODY_INCLUDE_TIMESTAMP", "0"};
    TempAppEnv app_;
    TempDir out_;
};

TEST_F(PdfTwoWriters, LongConversationReadsBackAsOnOneThread) {
    const MessageList messages = long_conversation();
    const fs::path one = render("one", messages, 1);
    const fs::path two = render("two", messages, 2);

    const int pages = pdf_pages(one);
    ASSERT_GE(pages, 200) << "too short to be written on two threads";
    ASSERT_EQ(pdf_pages(two), pages);
    // Two parts were joined: each font came in twice (a subset per part).
    EXPECT_GT(count_of(pdf_fonts(two), "\n"), count_of(pdf_fonts(one), "\n"));

    // The same text in the same order, page by page across the meeting point.
    EXPECT_EQ(pdf_text(two), pdf_text(one));
    for (int p : {1, pages / 2, pages / 2 + 1, pages}) {
        SCOPED_TRACE("page " + std::to_string(p));
        const std::string text = pdf_text(two, p, p);
        EXPECT_EQ(text, pdf_text(one, p, p));
        EXPECT_NE(text.find("Saved with Ludra"), std::string::npos);
        EXPECT_NE(text.find(std::to_string(p) + " / " + std::to_string(pages)), std::string::npos);
    }

    // Links stay on their pages and stay clickable, early and late ones.
    const std::string urls = pdf_urls(two);
    EXPECT_EQ(urls, pdf_urls(one));
    EXPECT_NE(urls.find("https://example.com/notes/1\n"), std::string::npos);
    EXPECT_NE(urls.find("https://example.com/notes/521\n"), std::string::npos);

    // Title and creator as written on one thread.
    const std::string info = pdf_info(two);
    EXPECT_NE(info.find("Two writers — 二つの書き手"), std::string::npos) << info;
    EXPECT_NE(info.find("Creator:         Ludra"), std::string::npos) << info;

    // Emoji and images on the same pages, and the same pixels.
    EXPECT_EQ(pictures_per_page(two, pages), pictures_per_page(one, pages));
    for (int p : {1, pages / 3, pages / 2, pages / 2 + 1, pages}) {
        SCOPED_TRACE("pixels of page " + std::to_string(p));
        const std::string a = page_pixels(one, p, out_.path());
        const std::string b = page_pixels(two, p, out_.path());
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        EXPECT_LE(differ, a.size() / 1000);
    }
}

TEST_F(PdfTwoWriters, ShortDocumentIsWrittenInOnePiece) {
    ConversationOptions o;
    o.messages = 6;
    const MessageList messages = make_conversation(o);
    const fs::path one = render("short-one", messages, 1);
    const fs::path two = render("short-two", messages, 2);
    EXPECT_EQ(pdf_pages(two), pdf_pages(one));
    EXPECT_EQ(pdf_fonts(two), pdf_fonts(one));  // one part: one subset per font
    EXPECT_EQ(pdf_text(two), pdf_text(one));
}

// The joiner with PDFs made by cairo the way the renderer makes them.
class PdfJoin : public ::testing::Test {
protected:
    // A PDF whose pages show the given words, each with a link to
    // https://example.com/<word>.
    static std::string make_part(const std::string& title, const std::vector<std::string>& words) {
        std::string out;
        cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
            [](void* closure, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            },
            &out, 300, 200);
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
        cairo_t* cr = cairo_create(surface);
        for (const auto& w : words) {
            cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, 20);
            cairo_move_to(cr, 20, 50);
            cairo_show_text(cr, w.c_str());
            const std::string attrs = "uri='https://example.com/" + w + "' rect=[20 30 100 30]";
            cairo_tag_begin(cr, CAIRO_TAG_LINK, attrs.c_str());
            cairo_tag_end(cr, CAIRO_TAG_LINK);
            cairo_show_page(cr);
        }
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
        return out;
    }
    TempDir dir_;
};

TEST_F(PdfJoin, PutsThePagesOfEveryPartInTheirPlaces) {
    const std::string front = make_part("Joined title", {"alpha", "bravo"});
    const std::string back = make_part("Other title", {"echo", "delta", "charlie"});  // written from the back
    auto joined = pdf::join_pdf_parts({{front, {0, 1}}, {back, {4, 3, 2}}});
    ASSERT_TRUE(joined);
    const fs::path pdf = dir_.path() / "joined.pdf";
    write_bytes(pdf, *joined);

    ASSERT_EQ(pdf_pages(pdf), 5);
    const std::vector<std::string> expected = {"alpha", "bravo", "charlie", "delta", "echo"};
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(trim(pdf_text(pdf, p, p)), expected[static_cast<std::size_t>(p - 1)]);
    const std::string urls = pdf_urls(pdf);
    for (int p = 1; p <= 5; ++p) {
        const std::string& w = expected[static_cast<std::size_t>(p - 1)];
        EXPECT_NE(urls.find(std::to_string(p) + "  Annotation    https://example.com/" + w), std::string::npos)
            << urls;
    }
    EXPECT_NE(pdf_info(pdf).find("Title:           Joined title"), std::string::npos);
    // poppler reads it without repairing anything.
    EXPECT_EQ(run_command("pdfinfo '" + pdf.string() + "' 2>&1 >/dev/null"), "");
    EXPECT_EQ(run_command("pdftotext '" + pdf.string() + "' /dev/null 2>&1"), "");
}

TEST_F(PdfJoin, RefusesWhatItCannotJoin) {
    const std::string a = make_part("A", {"one", "two"});
    const std::string b = make_part("B", {"three"});
    const std::string cut = a.substr(0, a.size() / 2);
    const std::string shifted = "%%" + a;  // every offset two bytes off
    struct Case {
        const char* what;
        std::vector<pdf::PdfPart> parts;
    };
    const std::vector<Case> cases = {
        {"no parts", {}},
        {"no PDF", {{"hello", {0}}}},
        {"cut short", {{cut, {0, 1}}, {b, {2}}}},
        {"offsets off", {{shifted, {0, 1}}}},
        {"fewer places than pages", {{a, {0}}, {b, {1}}}},
        {"a place twice", {{a, {0, 1}}, {b, {1}}}},
        {"a place beyond the end", {{a, {0, 1}}, {b, {3}}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(pdf::join_pdf_parts(c.parts)) << c.what;
    // One whole part in its places is a document of its own.
    EXPECT_TRUE(pdf::join_pdf_parts({{a, {0, 1}}}));
}

}  // namespace
}  // namespace ludra::test
