// SPDX-License-Identifier: MIT
#include "tests/render/pdf/pdf_fixtures.hpp"

#include "core/base/base64.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>

namespace ludra::test {

MessageRecord msg(std::string role, std::string text) {
    MessageRecord m;
    m.role = std::move(role);
    m.text = std::move(text);
    return m;
}

std::string image_data_uri(int w, int h, bool jpeg) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = qRgb(255 * x / std::max(1, w), 255 * y / std::max(1, h), 180);
    }
    QPainter p(&img);
    p.setPen(QPen(Qt::black, std::max(1, w / 40)));
    p.drawRect(0, 0, w - 1, h - 1);
    p.drawLine(0, 0, w, h);
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, jpeg ? "JPEG" : "PNG");
    return std::string(jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,") +
           base64_encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}


namespace {

std::string lorem(int words, int seed) {
    static const char* w[] = {"layout", "page",  "glyph", "render", "table", "buffer", "stream", "cursor",
                              "margin", "font",  "width", "height", "line",  "block",  "quote",  "chart"};
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += w[(i * 7 + seed * 3) % 16];
    }
    return s;
}

MessageList basic() {
    MessageList l;
    l.push_back(msg("user", "Please show **not bold** and a list:\n- one\n- two"));
    auto a = msg("assistant",
                 "# Heading one\n\nA paragraph with **bold**, *emphasis*, `inline code`, a "
                 "[link](https://example.com/docs) and https://example.org/bare 😀 done.\n\n"
                 "### Small heading\n\n- bullet one\n- bullet two with `code`\n1. first\n2. second\n\n"
                 "> quoted line one\n> quoted line two\n\n---\n\n[[LUDRA_CODE_BLOCK_0]]\n\nAfter the code.");
    a.code_blocks.push_back(CodeBlock{.body = "def f(x):\n    return x * 2  # double\n\nprint(f(21))", .lang = "python"});
    l.push_back(a);
    l.push_back(msg("system", "System notice in the middle"));
    for (int i = 0; i < 4; ++i) l.push_back([&] {
        auto p = msg("participant", "Participant says hello " + std::to_string(i));
        p.display_role = "Member A";
        return p;
    }());
    l.push_back(msg("tool", "Tool output line"));
    l.push_back(msg("user", "first part\n\n---\n\nsecond part"));
    return l;
}

MessageList japanese() {
    MessageList l;
    l.push_back(msg("user", "日本語の質問です。表とコードを見せてください。"));
    auto a = msg("assistant",
                 "## 日本語の見出し\n\nこれは日本語の段落です。長い文章が正しく折り返されることを確認します。"
                 "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所で"
                 "ニャーニャー泣いていた事だけは記憶している。\n\n"
                 "| 名前 | 説明 |\n|---|---|\n| 東京 | 日本の首都です |\n| 大阪 | **食い倒れ**の街 |\n\n"
                 "[[LUDRA_CODE_BLOCK_0]]");
    a.code_blocks.push_back(CodeBlock{.body = "# コメント\nprint(\"こんにちは世界\")", .lang = "python"});
    l.push_back(a);
    return l;
}

MessageList long_chat() {
    MessageList l;
    for (int i = 0; i < 40; ++i) {
        l.push_back(msg("user", "Question " + std::to_string(i) + ": " + lorem(12, i)));
        std::string text;
        for (int p = 0; p < 4; ++p) text += lorem(60, i + p) + "\n\n";
        l.push_back(msg("assistant", text));
    }
    return l;
}

MessageList tables() {
    std::string wide = "|";
    std::string sep = "|";
    std::string row = "|";
    for (int c = 0; c < 60; ++c) {
        wide += " c" + std::to_string(c) + " |";
        sep += "---|";
        row += " value" + std::to_string(c) + " |";
    }
    std::string tall = "| Key | Description | Note |\n|---|---|---|\n";
    for (int r = 0; r < 80; ++r)
        tall += "| row " + std::to_string(r) + " | " + lorem(6 + r % 9, r) + " | n" + std::to_string(r) + " |\n";
    std::string skew = "| long | a | b |\n|---|---|---|\n| " + lorem(120, 3) + " | x | y |\n";
    MessageList l;
    l.push_back(msg("assistant", wide + "\n" + sep + "\n" + row + "\n"));
    l.push_back(msg("assistant", tall));
    l.push_back(msg("assistant", skew));
    // One cell taller than a page.
    std::string huge_cell;
    for (int i = 0; i < 60; ++i) huge_cell += lorem(40, i) + " ";
    l.push_back(msg("assistant", "| A | B |\n|---|---|\n| " + huge_cell + " | short |\n"));
    // A header taller than a third of a page is not repeated.
    l.push_back(msg("assistant", "| " + huge_cell + " | H |\n|---|---|\n| after | the header |\n"));
    return l;
}

MessageList huge_code() {
    MessageList l;
    auto a = msg("assistant", "Long line:\n\n[[LUDRA_CODE_BLOCK_0]]\n\nLong block:\n\n[[LUDRA_CODE_BLOCK_1]]");
    std::string line(100000, 'x');
    for (std::size_t i = 0; i < line.size(); i += 13) line[i] = ' ';
    a.code_blocks.push_back(CodeBlock{.body = line, .lang = "text"});
    std::string block;
    for (int i = 0; i < 150; ++i)
        block += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ", \"text\"); // 😀 note\n";
    a.code_blocks.push_back(CodeBlock{.body = "fn main() {\n" + block + "}", .lang = "rust"});
    l.push_back(a);
    return l;
}

MessageList images() {
    MessageList l;
    auto u = msg("user", "Look at this [[LUDRA_IMAGE_0]] and this [[LUDRA_IMAGE_1]]");
    u.image_blocks.push_back(ImageBlock{"user pic", "", image_data_uri(300, 200), "", "", false, false, ""});
    u.image_blocks.push_back(ImageBlock{"", "", "", "Missing photo", "", false, false, ""});
    l.push_back(u);
    auto a = msg("assistant",
                 "Single:\n\n[[LUDRA_IMAGE_0]]\n\nGallery:\n\n[[LUDRA_IMAGE_1]]\n\n[[LUDRA_IMAGE_2]]\n\n"
                 "[[LUDRA_IMAGE_3]]\n\nShopping:\n\n"
                 "![shoe](https://encrypted-tbn0.gstatic.com/shopping?q=tbn:1) "
                 "![bag](https://encrypted-tbn1.gstatic.com/shopping?q=tbn:2)\n\n"
                 "Tall:\n\n[[LUDRA_IMAGE_4]]\n\nBroken:\n\n![broken alt](data:image/png;base64,AAAA)\n\n"
                 "Web:\n\n![web alt](https://example.invalid/a.png)\n\nFigure:\n\n[[LUDRA_IMAGE_5]]");
    a.image_blocks.push_back(ImageBlock{"wide", "", image_data_uri(1600, 900, true), "", "", false, false, ""});
    for (int i = 0; i < 3; ++i)
        a.image_blocks.push_back(
            ImageBlock{"tile " + std::to_string(i), "", image_data_uri(200 + 100 * i, 300), "", "", false, false, ""});
    a.image_blocks.push_back(ImageBlock{"tall", "", image_data_uri(400, 20000), "", "", false, false, ""});
    a.image_blocks.push_back(ImageBlock{"chart", "", image_data_uri(1200, 500), "", "", false, false, "chart"});
    l.push_back(a);
    auto p = msg("participant", "[[LUDRA_IMAGE_0]][[LUDRA_IMAGE_1]] Holiday photos");
    p.display_role = "Member B";
    p.image_blocks.push_back(ImageBlock{"p1", "", image_data_uri(300, 300), "", "", false, false, ""});
    p.image_blocks.push_back(ImageBlock{"p2", "", image_data_uri(300, 200), "", "", false, false, ""});
    l.push_back(p);
    return l;
}

MessageList products_charts() {
    MessageList l;
    l.push_back(msg(
        "assistant",
        "Hero:\n\n" +
            products_marker(R"([{"t":"Trail running shoe with a very long name that needs two lines to show","p":"$120","m":"Shop A","r":"4.5","n":"210","k":"hero","q":"trail shoe"}])") +
            "\n\nBlock:\n\n" + products_marker(R"([{"t":"Small thing","p":"$5","r":"4.0","k":"block"}])") +
            "\n\nGrid:\n\n" +
            products_marker(R"([{"t":"Alpha","p":"$1","c":"A comment that is long enough to wrap over more than two lines in the small card text area","r":"4.1"},{"t":"Beta","p":"$2","r":"3.9"},{"t":"Gamma","p":"$3"},{"t":"Delta","p":"$4","c":"short"}])") +
            "\n\nChart:\n\n" +
            chart_marker(R"({"title":"Sales","description":"Units per region","cats":["North","South","East"],"series":[{"label":"2023","values":[3,0,5.5]},{"label":"2024","values":[4,2,"x"]}]})") +
            "\n"));
    return l;
}

}  // namespace

MessageList huge_message_fixture() {
    std::string text;
    text.reserve(5'300'000);
    int i = 0;
    while (text.size() < 5'000'000) {
        text += lorem(40, i++);
        text += (i % 50 == 0) ? "\n\n" : " ";
    }
    MessageList l;
    l.push_back(msg("assistant", text));
    l.push_back(msg("user", text.substr(0, 200000)));
    return l;
}

const std::vector<PdfFixture>& pdf_fixtures() {
    static const std::vector<PdfFixture> fixtures = {
        {"empty", "Empty conversation", [] { return MessageList{}; }},
        {"basic", "Basic conversation", basic},
        {"japanese", "日本語の会話", japanese},
        {"long", "Long conversation", long_chat},
        {"tables", "Tables", tables},
        {"huge_code", "Huge code", huge_code},
        {"images", "Images", images},
        {"products", "Products and charts", products_charts},
    };
    return fixtures;
}

}  // namespace ludra::test
