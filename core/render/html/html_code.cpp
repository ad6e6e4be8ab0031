// SPDX-License-Identifier: MIT
#include "core/render/html/html_code_p.hpp"

#include "core/render/html/html_util_p.hpp"
#include "core/model/markers.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace ludra::html {

// Turns the escaped code blocks of a finished page into highlighted ones. highlight_code_blocks
// finds the blocks, has them coloured on one or more threads, then copies the page with each found
// block wrapped under a language header. The finder returns views into the page text, so that text
// must stay alive and unchanged until the copy is done. The threads write their results into the
// found blocks and are joined before the copy reads them. A block that cannot be highlighted keeps
// its code as it was.
std::string_view token_css_class(TokenKind kind) {
    switch (kind) {
        case TokenKind::Normal: return "";
        case TokenKind::Keyword: return "k";
        case TokenKind::ControlFlow: return "kr";
        case TokenKind::Function: return "nf";
        case TokenKind::Variable: return "nv";
        case TokenKind::Operator: return "o";
        case TokenKind::BuiltIn: return "nb";
        case TokenKind::Extension: return "nx";
        case TokenKind::Preprocessor: return "cp";
        case TokenKind::Attribute: return "na";
        case TokenKind::Char: return "sc";
        case TokenKind::SpecialChar: return "se";
        case TokenKind::String: return "s";
        case TokenKind::VerbatimString: return "sb";
        case TokenKind::SpecialString: return "sr";
        case TokenKind::Import: return "kn";
        case TokenKind::DataType: return "kt";
        case TokenKind::DecVal: return "mi";
        case TokenKind::BaseN: return "mh";
        case TokenKind::Float: return "mf";
        case TokenKind::Constant: return "no";
        case TokenKind::Comment: return "c";
        case TokenKind::Documentation: return "sd";
        case TokenKind::Annotation: return "nd";
        case TokenKind::CommentVar: return "cv";
        case TokenKind::RegionMarker: return "cm";
        case TokenKind::Information: return "ci";
        case TokenKind::Warning: return "cw";
        case TokenKind::Alert: return "ca";
        case TokenKind::Error: return "err";
        case TokenKind::Others: return "x";
    }
    return "";
}

// A missing result tells the caller to keep its own text; an empty string is a valid result for
// empty code. The runs carry offsets into the unescaped code, so escaping is done piece by piece,
// after the cut.
std::optional<std::string> highlight_to_spans(std::string_view code, std::string_view lang) {
    const HighlightResult result = highlight_code(code, lang);
    if (!result.highlighted) return std::nullopt;
    std::string_view body = code;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string out;
    out.reserve(code.size() * 2);
    for (const auto& run : result.runs) {
        // Runs may cover the final line break that body has lost. For "x = 1\n" body has 5 bytes:
        // a run at offset 4 with length 2 is cut to 1, and a run at offset 5 ends the loop.
        if (run.offset >= body.size()) break;
        const std::string_view piece = body.substr(run.offset, std::min(run.length, body.size() - run.offset));
        const std::string_view cls = token_css_class(run.kind);
        if (cls.empty() || trim(piece).empty()) {
            out += escape_html(piece);
        } else {
            out += "<span class=\"";
            out += cls;
            out += "\">";
            out += escape_html(piece);
            out += "</span>";
        }
    }
    return out;
}

namespace {

// One <pre><code class="language-LANG"> block found in the page.
struct CodeSpot {
    std::size_t start = 0;        // at "<pre"
    std::size_t end = 0;          // after "</code></pre>"
    std::string_view pre_tag;     // "<pre>" or "<pre ...>"
    std::string_view code_tag;    // "<code class=\"language-...\">"
    std::string_view content;     // escaped code
    std::string lang;             // unescaped
    // Stays empty when the block was not highlighted, and then content is copied through
    // unchanged.
    std::optional<std::string> spans;
};

std::vector<CodeSpot> find_code_blocks(std::string_view html_text) {
    constexpr std::string_view kCodeOpen = "<code class=\"language-";
    constexpr std::string_view kClose = "</code></pre>";
    std::vector<CodeSpot> spots;
    std::size_t pos = html_text.find("<pre");
    while (pos != std::string_view::npos) {
        const std::size_t pre_end = html_text.find('>', pos);
        if (pre_end == std::string_view::npos) break;
        const std::string_view pre_tag = html_text.substr(pos, pre_end - pos + 1);
        const std::size_t code_at = pre_end + 1;
        // Checks the whole tag name, since "<pre" also begins longer names, and wants the code tag
        // right behind it. A miss moves on by 4, the length of "<pre", so the search cannot stick.
        if (tag_name(pre_tag) != "pre" || html_text.substr(code_at, kCodeOpen.size()) != kCodeOpen) {
            pos = html_text.find("<pre", pos + 4);
            continue;
        }
        const std::size_t lang_at = code_at + kCodeOpen.size();
        const std::size_t lang_end = html_text.find('"', lang_at);
        // A failed search hands npos on through the chain, so one test of close covers a missing
        // quote, ">" or closing tag. The code is escaped, so a "</code></pre>" typed in it cannot
        // match here.
        const std::size_t tag_end = lang_end == std::string_view::npos ? lang_end : html_text.find('>', lang_end);
        const std::size_t close = tag_end == std::string_view::npos ? tag_end : html_text.find(kClose, tag_end);
        if (close == std::string_view::npos) break;
        if (lang_end > lang_at) {
            CodeSpot spot;
            spot.start = pos;
            spot.end = close + kClose.size();
            spot.pre_tag = pre_tag;
            spot.code_tag = html_text.substr(code_at, tag_end + 1 - code_at);
            spot.content = html_text.substr(tag_end + 1, close - tag_end - 1);
            spot.lang = unescape(html_text.substr(lang_at, lang_end - lang_at));
            spots.push_back(std::move(spot));
        }
        pos = html_text.find("<pre", close);
    }
    return spots;
}

// Long conversations hold hundreds of blocks: they are highlighted on a few
// threads at once, each with a highlighter of its own.
void highlight_spots(std::vector<CodeSpot>& spots, std::size_t max_threads) {
    // Points into spots, which must not grow or shrink while the threads run.
    std::vector<CodeSpot*> todo;
    for (auto& s : spots) {
        if (s.pre_tag == "<pre>") todo.push_back(&s);
    }
    auto work = [&todo](std::atomic<std::size_t>& next) {
        // The shared counter hands each index to one thread, so no two threads write the same
        // spans and no lock is needed.
        for (std::size_t i = next++; i < todo.size(); i = next++) {
            todo[i]->spans = highlight_to_spans(unescape(todo[i]->content), todo[i]->lang);
        }
    };
    std::atomic<std::size_t> next{0};
    // Counts this thread too, and asks for 16 blocks per thread. With 40 blocks and 8 threads
    // allowed, 40 / 16 gives 2, so the loop starts one extra thread; below 32 blocks this thread
    // works alone.
    const std::size_t helpers =
        std::min<std::size_t>(max_threads == 0 ? code_highlight_threads() : max_threads, todo.size() / 16);
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            threads.emplace_back(work, std::ref(next));
        } catch (const std::system_error&) {
            break;  // no thread to spare: this one does the rest
        }
    }
    work(next);
    for (auto& t : threads) t.join();
}

}  // namespace

std::string highlight_code_blocks(std::string_view html_text, std::size_t threads) {
    std::vector<CodeSpot> spots = find_code_blocks(html_text);
    if (spots.empty()) return std::string(html_text);
    highlight_spots(spots, threads);

    std::string out;
    out.reserve(html_text.size() + html_text.size() / 2);
    std::size_t plain = 0;
    for (const auto& spot : spots) {
        out.append(html_text.substr(plain, spot.start - plain));
        out += "<div class=\"codewrap\"><div class=\"codelang\">";
        out += escape_html(code_language_display_name(spot.lang));
        out += "</div>";
        if (spot.spans) {
            // The highlighted form swaps in a tag with a class of its own. Both branches leave the
            // closing tags to the shared line below.
            out += "<pre class=\"pyg\">";
            out.append(spot.code_tag);
            out += *spot.spans;
        } else {
            out.append(spot.pre_tag);
            out.append(spot.code_tag);
            out.append(spot.content);
        }
        out += "</code></pre></div>";
        plain = spot.end;
    }
    out.append(html_text.substr(plain));
    return out;
}

}  // namespace ludra::html
