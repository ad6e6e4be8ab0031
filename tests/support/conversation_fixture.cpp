// SPDX-License-Identifier: MIT
#include "tests/support/conversation_fixture.hpp"

#include "core/base/base64.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace ludra::test {
namespace {

// A small generator with the same sequence on every platform (the standard
// distributions are not specified bit for bit).
class Rng {
public:
    // An xorshift state of 0 would stay 0 forever. The added constant gives seed 0 a nonzero
    // start, and the multiplication spreads neighbouring seeds apart.
    explicit Rng(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    // Each draw applies three xor-shifts to the state and returns all 32 bits. Changing a shift or
    // the order changes the conversation that a given seed produces.
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Gives 0 to n - 1. For n == 0 it returns 0 without drawing, so the state does not advance.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
    // Takes one draw per call: chance(30) holds for the values 0 to 29 out of 0 to 99, so 0 never
    // holds and 100 always does.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // The container must not be empty, because below(0) still yields index 0. The result refers
    // into the container, which has to outlive it.
    template <class C>
    const auto& pick(const C& c) {
        return c[below(std::size(c))];
    }

private:
    std::uint32_t state_;
};

// Every word must begin with a lowercase ASCII letter, since sentence() capitalises by arithmetic
// on the first byte. Words also land in table cells, so they must not contain a pipe or a line
// break.
constexpr std::array<std::string_view, 48> kWords{
    "the",     "value",    "buffer",  "layout",   "render",   "page",    "font",     "glyph",
    "table",   "column",   "parser",  "token",    "stream",   "memory",  "cache",    "thread",
    "request", "response", "server",  "client",   "config",   "option",  "default",  "error",
    "result",  "handler",  "string",  "number",   "array",    "object",  "map",      "queue",
    "returns", "creates",  "updates", "removes",  "checks",   "parses",  "writes",   "reads",
    "fast",    "slow",     "large",   "small",    "example",  "method",  "library",  "message"};

// These are whole sentences with their own full stop, appended after the English one. They also
// serve as table cells, so the same ban on pipes and line breaks applies.
constexpr std::array<std::string_view, 10> kJapanese{
    "日本語の説明です。",       "これはテストです。",         "この関数は文字列を返します。",
    "メモリの使用量に注意してください。", "次の例を見てください。", "エラー処理は重要です。",
    "パフォーマンスを測定しましょう。", "設定ファイルを確認してください。",
    "このコードは非同期で動作します。", "表の内容を以下に示します。"};

constexpr std::array<std::string_view, 8> kEmoji{"😀", "🚀", "✅", "🎉", "📌", "👍", "🔥", "☕"};

struct CodeSample {
    std::string_view lang;
    std::string_view body;
};

// The bodies carry characters a renderer can trip over: backticks, tabs, angle brackets, an HTML
// entity and Japanese text. The last sample has an empty language and a line that looks like a
// table row but must stay code.
constexpr std::array<CodeSample, 14> kCode{{
    {"python", "def total(items):\n    # sum the values\n    return sum(i.value for i in items)\n\nprint(total([]))"},
    {"javascript", "const total = (items) => items.reduce((a, b) => a + b.value, 0);\nconsole.log(total([]));"},
    {"typescript", "function greet(name: string): string {\n  return `こんにちは, ${name}`;\n}"},
    {"rust", "fn main() {\n    let v: Vec<u32> = (0..10).collect();\n    println!(\"{:?}\", v);\n}"},
    {"go", "func add(a int, b int) int {\n\treturn a + b\n}"},
    {"bash", "for f in *.json; do\n  echo \"$f\" | wc -c\ndone"},
    {"json", "{\n  \"name\": \"ludra\",\n  \"tags\": [\"a\", \"b\"],\n  \"ok\": true\n}"},
    {"yaml", "server:\n  port: 32113\n  host: 127.0.0.1\n# 設定"},
    {"sql", "SELECT id, title FROM conversations\nWHERE saved_at > '2025-01-01'\nORDER BY id DESC;"},
    {"cpp", "#include <vector>\nint main() {\n    std::vector<int> v{1, 2, 3};\n    return v.size() > 2 ? 0 : 1;\n}"},
    {"java", "public class Hello {\n    public static void main(String[] args) {\n        System.out.println(\"Hi\");\n    }\n}"},
    {"html", "<ul>\n  <li class=\"a\">One &amp; two</li>\n  <li>3 < 4</li>\n</ul>"},
    {"css", ".meta {\n  color: #777;\n  font-size: 0.9em;\n}"},
    {"", "plain text block\n  with indentation\n| not | a | table |"},
}};

// Joins 6 to 15 words, so the string is never empty when its first byte is changed.
std::string sentence(Rng& rng, const ConversationOptions& o) {
    std::string s;
    const std::size_t n = 6 + rng.below(10);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += rng.pick(kWords);
    }
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    s += '.';
    // With the option off, the && skips the draw as well. Switching emoji or Japanese off
    // therefore shifts all later random choices, not just these additions.
    if (o.emoji && rng.chance(20)) s += std::string(" ") + std::string(rng.pick(kEmoji));
    if (o.japanese && rng.chance(30)) s += std::string(" ") + std::string(rng.pick(kJapanese));
    return s;
}

std::string paragraph(Rng& rng, const ConversationOptions& o) {
    std::string p;
    const std::size_t n = 2 + rng.below(4);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) p += ' ';
        p += sentence(rng, o);
    }
    return p;
}

// Builds 2 to 4 columns and 2 to 5 body rows. Header, delimiter and body rows all loop over the
// same column count, which keeps the pipe table well formed.
std::string table(Rng& rng, const ConversationOptions& o) {
    const std::size_t cols = 2 + rng.below(3);
    const std::size_t rows = 2 + rng.below(4);
    static constexpr std::array<std::string_view, 6> heads{"Name", "Value", "説明", "Type", "状態", "Notes"};
    std::string t = "|";
    // Each heading comes from its own position or the next one, so two neighbours can match:
    // column 0 shifted by 1 and column 1 unshifted both give "Value".
    for (std::size_t c = 0; c < cols; ++c) t += " " + std::string(heads[(c + rng.below(2)) % heads.size()]) + " |";
    t += "\n|";
    // Odd columns are centred and even ones keep the default alignment; three columns give
    // "|---|:---:|---|".
    for (std::size_t c = 0; c < cols; ++c) t += c % 2 ? ":---:|" : "---|";
    for (std::size_t r = 0; r < rows; ++r) {
        t += "\n|";
        for (std::size_t c = 0; c < cols; ++c) {
            std::string cell;
            switch (rng.below(5)) {
                case 0: cell = std::to_string(rng.below(10000)); break;
                case 1: cell = o.japanese ? std::string(rng.pick(kJapanese)) : "text"; break;
                case 2: cell = o.emoji ? std::string(rng.pick(kEmoji)) + " ok" : "ok"; break;
                case 3: cell = "`" + std::string(rng.pick(kWords)) + "()`"; break;
                default: cell = std::string(rng.pick(kWords)) + " " + std::string(rng.pick(kWords));
            }
            t += " " + cell + " |";
        }
    }
    return t;
}

// Returns an array of 1 to 3 items. Only the first can be a hero, at 40 percent, and hero items
// carry different extra keys from carousel items.
std::string products_json(Rng& rng) {
    nlohmann::json items = nlohmann::json::array();
    const std::size_t n = 1 + rng.below(3);
    for (std::size_t i = 0; i < n; ++i) {
        const bool hero = i == 0 && rng.chance(40);
        nlohmann::json it{{"t", hero ? "ドリップコーヒー セット" : "Coffee grinder " + std::to_string(i + 1)},
                          {"p", "¥" + std::to_string(1000 + rng.below(9000))},
                          {"r", std::to_string(3 + rng.below(2)) + "." + std::to_string(rng.below(10))},
                          {"img", "https://example.com/p" + std::to_string(i) + ".jpg"},
                          {"q", "coffee grinder " + std::to_string(i + 1)},
                          {"k", hero ? "hero" : "carousel"}};
        if (hero) {
            it["m"] = "Example Shop";
            it["n"] = std::to_string(10 + rng.below(500));
        } else {
            it["c"] = "  Quiet burr grinder  ";
        }
        items.push_back(std::move(it));
    }
    return items.dump();
}

// The second series leaves out its label and has a null in the middle, so readers of the chart
// must cope with both. Each series has three values, one per entry in "cats".
std::string chart_json(Rng& rng) {
    nlohmann::json chart{{"title", "月別の売上"},
                         {"description", "Sales per month"},
                         {"cats", {"Jan", "Feb", "Mar"}},
                         {"series",
                          {{{"label", "2024"}, {"values", {rng.below(100), 12.5, rng.below(100)}}},
                           {{"values", {3.0, nullptr, rng.below(50)}}}}}};
    return chart.dump();
}

}  // namespace

std::string tiny_png_data_uri() {
    return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR42mO4o6EBRAwQCgAjrgSxd194GgAAAABJRU5ErkJggg==";
}

std::string tiny_gif_data_uri() { return "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs="; }

// Base64 contains no square brackets, so a "]]" inside the JSON, as nested arrays can produce,
// cannot end the marker early. The text is encoded as given, without a check that it is JSON.
std::string products_marker(const std::string& json_text) {
    return "[[LUDRA_PRODUCTS:" + base64_encode(json_text) + "]]";
}

std::string chart_marker(const std::string& json_text) { return "[[LUDRA_CHART:" + base64_encode(json_text) + "]]"; }

std::string conversation_json(const MessageList& messages) { return messages_to_json(messages).dump(2); }

// Even indexes are user turns and odd ones assistant turns, all drawing from one generator.
// Special content is placed by index rather than by chance, so whether it appears depends on the
// message count: with the default 20, products come at 5 and 15 and the chart only at 7.
MessageList make_conversation(const ConversationOptions& o) {
    Rng rng(o.seed);
    MessageList out;
    out.reserve(o.messages);
    // Runs on across messages, so samples appear in list order and 14 code blocks cover them all
    // before any repeats.
    std::size_t code_cursor = 0;
    for (std::size_t i = 0; i < o.messages; ++i) {
        MessageRecord m;
        m.msg_id = "m" + std::to_string(i + 1);
        const bool user_turn = i % 2 == 0;
        if (user_turn) {
            m.role = "user";
            // Matches 4, 10, 16 and so on, which are all even and so fall on user turns. The
            // display names alternate: 4 and 16 get the first, 10 and 22 the second.
            if (o.participants && i % 6 == 4) {
                m.role = "participant";
                m.display_role = i % 12 == 4 ? "Member A" : "メンバーB";
            }
            m.text = paragraph(rng, o);
            if (o.images && i % 10 == 0) {
                m.image_blocks.push_back(ImageBlock{"uploaded photo", "", tiny_png_data_uri(), "", "", false, false, ""});
                m.text += "\n\n" + image_marker(0);
            }
        } else {
            m.role = "assistant";
            std::vector<std::string> blocks;
            const std::size_t paras = 2 + rng.below(3);
            for (std::size_t p = 0; p < paras; ++p) blocks.push_back(paragraph(rng, o));
            if (o.code) {
                const std::size_t n = rng.below(3);
                for (std::size_t c = 0; c < n; ++c) {
                    const CodeSample& sample = kCode[code_cursor++ % kCode.size()];
                    m.code_blocks.push_back(CodeBlock{.body = std::string(sample.body), .lang = std::string(sample.lang)});
                    // The offset is at least 1, so a message always opens with prose. With two
                    // blocks it is 1 or 2, where 2 appends. A later code block can land ahead of
                    // an earlier one, so marker numbers need not rise through the text.
                    blocks.insert(blocks.begin() + static_cast<long>(1 + rng.below(blocks.size())),
                                  code_block_marker(m.code_blocks.size() - 1));
                }
            }
            if (o.tables && rng.chance(30)) blocks.push_back(table(rng, o));
            // Matches 3, 11, 19 and so on. When both image options are on, web addresses win and
            // no data URI is set.
            if ((o.images || o.web_images) && i % 8 == 3) {
                ImageBlock b;
                b.alt = "diagram " + std::to_string(i);
                b.title = rng.chance(50) ? "図 " + std::to_string(i) : "";
                if (o.web_images) b.src = "https://images.example.com/" + std::to_string(i) + ".png";
                else b.data_uri = i % 16 == 3 ? tiny_gif_data_uri() : tiny_png_data_uri();
                b.gen = i % 16 == 11;
                m.image_blocks.push_back(std::move(b));
                // The marker holds an index into this message's own image list, so the block must
                // be pushed first. The caption follows on the next line of the same text block.
                blocks.push_back(image_marker(m.image_blocks.size() - 1) + "\n[[LUDRA_IMGCAP: Source: example.com ]]");
            }
            if (o.products && i % 10 == 5) blocks.push_back(products_marker(products_json(rng)));
            if (o.charts && i % 14 == 7) blocks.push_back(chart_marker(chart_json(rng)));
            // Blank lines between blocks keep tables and markers from running into the
            // neighbouring paragraph.
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                if (b) m.text += "\n\n";
                m.text += blocks[b];
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace ludra::test
