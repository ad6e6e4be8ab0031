// SPDX-License-Identifier: MIT
// The Markdown conversion of message texts.
//
// Before parsing, "&" and "<" are swapped for private-use characters so that
// HTML typed in a message reaches the page as text and an "&amp;" stays as
// typed; they are put back (escaped) after rendering. Code-block markers
// become tokens that survive parsing, and the parsed tree is rewritten so
// that each code block takes the place of its token, inside lists and quotes
// too. Image, caption, product and chart markers travel through the
// converter as opaque placeholders and are put back afterwards, so Markdown
// syntax inside them (a "*" in a caption, a data URI with ")") cannot break
// them.
#include "core/render/html/html_markdown.hpp"

#include "core/render/html/html_artifacts_p.hpp"
#include "core/render/html/html_math_p.hpp"
#include "core/render/html/html_util_p.hpp"
#include "core/model/markers.hpp"
#include "core/render/artifacts.hpp"
#include "core/base/text_util.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace ludra {
namespace {

// Turns one message text into HTML, with cmark-gfm parsing and rendering between two rounds of
// substitution. markdown_to_html drives the steps in a fixed order: guard the text, replace
// markers, parse, rewrite the tree, render, undo the guards, fill the placeholders. A Conversion
// object ties the rounds together: preprocess and rewrite_tree add entries to its holds, and
// release_holds looks them up by the number in the placeholder, so entries must not be removed or
// reordered in between. When the parser, the tree or the rendered text cannot be had,
// simple_text_to_html gives plainer output with paragraphs and fenced code.
constexpr std::string_view kAmpGuard = "\xEE\x80\x80";  // U+E000 stands for "&"
constexpr std::string_view kLtGuard = "\xEE\x80\x81";   // U+E001 stands for "<"
constexpr std::string_view kGtGuard = "\xEE\x80\x82";   // U+E002 stands for ">"
constexpr std::string_view kTokenOpen = "\xEE\x81\x88";   // U+E048
constexpr std::string_view kTokenClose = "\xEE\x81\x89";  // U+E049
constexpr std::string_view kTokenWord = "LUDRACBTOKEN";
constexpr std::string_view kHoldOpen = "\xEE\x81\x8A";   // U+E04A
constexpr std::string_view kHoldClose = "\xEE\x81\x8B";  // U+E04B

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\n\rb" becomes "a\n\nb". Later steps look for
// "\n" alone when they search for line ends and blank lines.
std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "&" and "<" become guards; placeholder brackets typed by someone are dropped
// so that only the converter's own placeholders exist.
std::string protect(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            out += kAmpGuard;
        } else if (c == '<') {
            // A ">" has no branch here and passes through, so a line starting with it still parses
            // as a quote.
            out += kLtGuard;
        } else if (c == '\xEE' && (text.substr(i, 3) == kHoldOpen || text.substr(i, 3) == kHoldClose)) {
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Gives back the characters as typed, without escaping. Held marker text needs this because
// release_holds runs after restore, and a guard left in it would reach the page.
std::string unprotect(std::string_view text) {
    std::string s(text);
    s = replace_all(std::move(s), kLtGuard, "<");
    s = replace_all(std::move(s), kGtGuard, ">");
    return replace_all(std::move(s), kAmpGuard, "&");
}

// Guards back as entities. Inside link addresses the converter has
// percent-encoded them; those become "&amp;" and "%3C" ("%3E").
std::string restore(std::string s) {
    // Typed "a < b" is rendered with a guard in the middle and leaves here as "a &lt; b". This has
    // to happen before release_holds, whose pieces are finished HTML.
    s = replace_all(std::move(s), kLtGuard, "&lt;");
    s = replace_all(std::move(s), kGtGuard, "&gt;");
    s = replace_all(std::move(s), kAmpGuard, "&amp;");
    if (s.find("%EE%80%8") != std::string::npos) {
        s = replace_all(std::move(s), "%EE%80%80", "&amp;");
        s = replace_all(std::move(s), "%EE%80%81", "%3C");
        s = replace_all(std::move(s), "%EE%80%82", "%3E");
    }
    return s;
}

std::string code_token(std::size_t index) {
    return std::string(kTokenOpen) + std::string(kTokenWord) + std::to_string(index) + std::string(kTokenClose);
}

// A piece of a text split at code tokens.
struct TokenPiece {
    std::string_view text;
    bool is_token = false;
    std::size_t index = 0;
};

// Returns plain pieces and tokens in text order, with no empty plain piece: "a", token 3, token 4
// gives three pieces, and an empty text gives none. An opening bracket without the word, one to
// nine digits and the closing bracket stays part of the plain text around it.
std::vector<TokenPiece> split_tokens(std::string_view text) {
    std::vector<TokenPiece> out;
    std::size_t plain = 0;
    std::size_t pos = text.find(kTokenOpen);
    while (pos != std::string_view::npos) {
        std::size_t p = pos + kTokenOpen.size();
        bool ok = text.substr(p, kTokenWord.size()) == kTokenWord;
        p += kTokenWord.size();
        std::size_t digits = 0;
        std::size_t value = 0;
        // Nine digits at most keep value below 1,000,000,000, so it cannot overflow. A tenth digit
        // stands where the closing bracket is expected and makes the token invalid. ok is tested
        // first because p may already lie past the end when the word is missing.
        while (ok && p + digits < text.size() && text[p + digits] >= '0' && text[p + digits] <= '9' && digits < 9) {
            value = value * 10 + std::size_t(text[p + digits] - '0');
            ++digits;
        }
        ok = ok && digits > 0 && text.substr(p + digits, kTokenClose.size()) == kTokenClose;
        if (ok) {
            if (pos > plain) out.push_back({text.substr(plain, pos - plain), false, 0});
            out.push_back({{}, true, value});
            plain = p + digits + kTokenClose.size();
            pos = text.find(kTokenOpen, plain);
        } else {
            pos = text.find(kTokenOpen, pos + 1);
        }
    }
    if (plain < text.size()) out.push_back({text.substr(plain), false, 0});
    return out;
}

bool has_token(std::string_view text) { return text.find(kTokenOpen) != std::string_view::npos; }

// Placeholder kinds: 'I' an image picture, 'K' a code block that must sit
// inline (inside a heading or a table cell), 'M' a marker kept as text,
// 'D' a document artifact's card and 'P' an HTML artifact's preview (their
// marker_text holds the heading).
struct Hold {
    char kind;
    std::size_t index;         // image or code block index
    std::string marker_text;   // the marker as typed (unprotected)
};

struct Conversion {
    // Both lists belong to the caller and may be null; a null or empty list leaves its markers in
    // the text as typed.
    const std::vector<CodeBlock>* code = nullptr;
    const std::vector<ImageBlock>* images = nullptr;
    std::vector<Hold> holds;

    // The number in the placeholder is the entry's position: the third call returns the brackets
    // around "2".
    std::string hold(char kind, std::size_t index, std::string marker_text) {
        holds.push_back({kind, index, std::move(marker_text)});
        return std::string(kHoldOpen) + std::to_string(holds.size() - 1) + std::string(kHoldClose);
    }
    const CodeBlock* code_at(std::size_t i) const {
        return code != nullptr && i < code->size() ? &(*code)[i] : nullptr;
    }
};

// Markers become tokens and placeholders before parsing.
std::string preprocess(std::string_view protected_text, Conversion& cv) {
    // A marker that cannot be served is handled by kind: a code marker with a bad index stays as
    // typed, while an image marker with a bad index is dropped. Tokens and placeholders hold no
    // Markdown syntax, so the parser carries them through as plain text.
    const bool with_code = cv.code != nullptr && !cv.code->empty();
    const bool with_images = cv.images != nullptr && !cv.images->empty();
    std::string out;
    out.reserve(protected_text.size() + 64);
    for (const auto& seg : scan_markers(protected_text)) {
        switch (seg.kind) {
            case SegmentKind::Text: out += seg.text; break;
            case SegmentKind::Code:
                if (with_code && seg.index_valid && seg.index < cv.code->size()) {
                    out += code_token(seg.index);
                } else {
                    out += seg.raw;
                }
                break;
            case SegmentKind::Image: {
                if (!with_images) {
                    out += seg.raw;
                    break;
                }
                if (!seg.index_valid || seg.index >= cv.images->size()) break;  // vanishes
                const ImageBlock& block = (*cv.images)[seg.index];
                if (html::image_source(block).empty()) {
                    // image_mark gives ordinary text that has not been through protect yet, so its
                    // "&" and "<" are guarded here like the rest.
                    out += protect(image_mark(block));
                } else if (block.inline_) {
                    out += cv.hold('I', seg.index, unprotect(seg.raw));
                } else {
                    // The blank lines make the picture a paragraph of its own, even when its
                    // marker stood in the middle of a line.
                    out += "\n\n" + cv.hold('I', seg.index, unprotect(seg.raw)) + "\n\n";
                }
                break;
            }
            case SegmentKind::Caption:
            case SegmentKind::Products:
            case SegmentKind::Chart: out += cv.hold('M', 0, unprotect(seg.raw)); break;
        }
    }
    return out;
}

// --- tree rewriting -----------------------------------------------------------

std::string literal_of(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s != nullptr ? std::string(s) : std::string();
}

// The body goes in unescaped, since the renderer escapes it. The language becomes the fence info,
// from which the renderer writes the "language-" class that the highlighting pass looks for.
cmark_node* new_code_node(const CodeBlock& block) {
    cmark_node* node = cmark_node_new(CMARK_NODE_CODE_BLOCK);
    cmark_node_set_literal(node, block.body.c_str());
    cmark_node_set_fence_info(node, trim(block.lang).c_str());
    return node;
}

// A block placed by the later hold release (cards and previews).
cmark_node* new_held_block(const std::string& hold_text) {
    cmark_node* node = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    // The HTML renderer writes this string out as it is and adds no <p> around it, so a card or
    // preview does not end up inside a paragraph.
    cmark_node_set_on_enter(node, hold_text.c_str());
    return node;
}

// The bold label line ("**Artifact: Story**") of the paragraph before `para`,
// when it names the artifact: taken out of the tree to head its card.
std::string take_label_paragraph(cmark_node* para, const CodeBlock& block) {
    // Works in two stages: the tree must show a paragraph holding one bold run with one text in
    // it, and take_artifact_label must then accept the label for this block. A paragraph with more
    // words beside the bold run stays.
    cmark_node* prev = para != nullptr ? cmark_node_previous(para) : nullptr;
    if (prev == nullptr || cmark_node_get_type(prev) != CMARK_NODE_PARAGRAPH) return {};
    cmark_node* strong = cmark_node_first_child(prev);
    if (strong == nullptr || cmark_node_next(strong) != nullptr || cmark_node_get_type(strong) != CMARK_NODE_STRONG)
        return {};
    cmark_node* text = cmark_node_first_child(strong);
    if (text == nullptr || cmark_node_next(text) != nullptr || cmark_node_get_type(text) != CMARK_NODE_TEXT) return {};
    std::string label = "**" + unprotect(literal_of(text)) + "**";
    const auto taken = take_artifact_label(label, block);
    if (!taken) return {};
    // Frees a node of the tree. This paragraph has no text child of its own, so it is not among
    // those rewrite_tree has queued for splitting.
    cmark_node_free(prev);
    return *taken;
}

// What stands in the tree for code block `block`: its code, a document card,
// or the code of an HTML page followed by its preview. `para` is the
// paragraph the marker opened, whose label line heads a card.
std::vector<cmark_node*> block_nodes(std::size_t index, cmark_node* para, Conversion& cv) {
    const CodeBlock& block = *cv.code_at(index);
    if (is_document(block)) {
        // May remove the paragraph before para from the tree. The heading travels in the hold's
        // marker_text and later becomes the argument of document_card_html.
        const std::string heading = artifact_heading(take_label_paragraph(para, block), block);
        return {new_held_block(cv.hold('D', index, heading))};
    }
    std::vector<cmark_node*> nodes{new_code_node(block)};
    if (is_html_page_artifact(block)) nodes.push_back(new_held_block(cv.hold('P', index, trim(block.title))));
    return nodes;
}

std::string tokens_as_markers(std::string_view text) {
    std::string out;
    for (const auto& piece : split_tokens(text)) {
        if (piece.is_token) {
            out += code_block_marker(piece.index);
        } else {
            out += piece.text;
        }
    }
    return out;
}

bool is_break(cmark_node* n) {
    const auto type = cmark_node_get_type(n);
    return type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK;
}

// Drops breaks and white space at both ends of a paragraph left by a split.
void trim_paragraph(cmark_node* para) {
    // Each pass removes one empty child and looks again, until visible text or another kind of
    // node stands at this end. For "Intro", line break, token, the paragraph split off before the
    // token holds "Intro" and a break; the break would be rendered as a stray <br />.
    while (cmark_node* first = cmark_node_first_child(para)) {
        if (is_break(first)) {
            cmark_node_free(first);
            continue;
        }
        if (cmark_node_get_type(first) == CMARK_NODE_TEXT) {
            const std::string lit = literal_of(first);
            const auto p = lit.find_first_not_of(" \t");
            if (p == std::string::npos) {
                cmark_node_free(first);
                continue;
            }
            if (p > 0) cmark_node_set_literal(first, lit.substr(p).c_str());
        }
        break;
    }
    while (cmark_node* last = cmark_node_last_child(para)) {
        if (is_break(last)) {
            cmark_node_free(last);
            continue;
        }
        if (cmark_node_get_type(last) == CMARK_NODE_TEXT) {
            const std::string lit = literal_of(last);
            const auto p = lit.find_last_not_of(" \t");
            if (p == std::string::npos) {
                cmark_node_free(last);
                continue;
            }
            if (p + 1 < lit.size()) cmark_node_set_literal(last, lit.substr(0, p + 1).c_str());
        }
        break;
    }
}

// Splits a paragraph at the tokens of its own text children: the text before
// and after stays in paragraphs, each token becomes a code block between them.
void split_paragraph(cmark_node* para, Conversion& cv) {
    std::vector<cmark_node*> children;
    for (cmark_node* c = cmark_node_first_child(para); c != nullptr; c = cmark_node_next(c)) children.push_back(c);

    std::vector<cmark_node*> blocks;
    cmark_node* current = cmark_node_new(CMARK_NODE_PARAGRAPH);
    // Closes the paragraph under construction and opens a new one. One that is empty after
    // trimming is freed, so two tokens in a row leave no empty <p> between them.
    auto flush = [&] {
        trim_paragraph(current);
        if (cmark_node_first_child(current) != nullptr) {
            blocks.push_back(current);
        } else {
            cmark_node_free(current);
        }
        current = cmark_node_new(CMARK_NODE_PARAGRAPH);
    };
    for (cmark_node* child : children) {
        cmark_node_unlink(child);
        if (cmark_node_get_type(child) == CMARK_NODE_TEXT && has_token(literal_of(child))) {
            const std::string lit = literal_of(child);
            for (const auto& piece : split_tokens(lit)) {
                if (!piece.is_token) {
                    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
                    cmark_node_set_literal(text, std::string(piece.text).c_str());
                    cmark_node_append_child(current, text);
                } else if (cv.code_at(piece.index) != nullptr) {
                    // Must be taken before flush, which can add to blocks and replaces current. A
                    // label line heads the card only when the marker opens its paragraph; with
                    // text in front of it no label is looked for.
                    const bool leads = blocks.empty() && cmark_node_first_child(current) == nullptr;
                    flush();
                    for (cmark_node* b : block_nodes(piece.index, leads ? para : nullptr, cv)) blocks.push_back(b);
                }
            }
            cmark_node_free(child);
        } else {
            cmark_node_append_child(current, child);
        }
    }
    flush();
    cmark_node_free(current);
    // para stays in the tree as the anchor until the new blocks stand before it in order. A
    // refused insertion leaves the node without an owner, so it is freed here.
    for (cmark_node* b : blocks) {
        if (!cmark_node_insert_before(para, b)) cmark_node_free(b);
    }
    cmark_node_free(para);
}

// A line such as "## Title" that the parser took for indented code.
bool heading_trap(std::string_view literal, int& level, std::string& text) {
    // Four spaces before "## Title" make it indented code with the literal "## Title\n". One line
    // with one to six "#", then a space or tab and some text, passes: here level 2 and "Title".
    // "#tag" fails, and so does code of two lines. level and text count only when true is
    // returned.
    std::string_view s = literal;
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (s.empty() || s.find('\n') != std::string_view::npos) return false;
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= s.size() || (s[hashes] != ' ' && s[hashes] != '\t')) return false;
    text = trim(s.substr(hashes));
    if (text.empty()) return false;
    level = int(hashes);
    return true;
}

// Japanese punctuation and brackets end an address written straight into
// a sentence ("詳細はhttps://example.jp/。").
bool is_cjk_punctuation(std::string_view s) {
    static constexpr std::string_view marks[] = {"、", "。", "「", "」", "『", "』", "【", "】", "（", "）", "！", "？"};
    // Compares bytes at the start of s. Callers may ask at each byte of a UTF-8 text, since a
    // character's first byte cannot occur inside another character.
    for (auto m : marks) {
        if (starts_with(s, m)) return true;
    }
    return false;
}

// An address linked straight out of a Japanese sentence ends at the first
// Japanese punctuation mark; the rest goes back into the text.
std::string end_autolink_at_punctuation(cmark_node* link, const std::string& url) {
    cmark_node* child = cmark_node_first_child(link);
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) return url;
    const std::string text = literal_of(child);
    // Tells an automatic link by its visible text, which equals the address or lacks just the
    // scheme in front. A link with a different label is returned unchanged.
    if (!(url == text || url == "http://" + text || url == "mailto:" + text)) return url;
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_cjk_punctuation(std::string_view(text).substr(i))) {
            cut = i;
            break;
        }
    }
    if (cut == std::string::npos || cut == 0) return url;
    const std::string kept = url.substr(0, url.size() - (text.size() - cut));
    cmark_node* rest = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(rest, text.substr(cut).c_str());
    if (!cmark_node_insert_after(link, rest)) {
        cmark_node_free(rest);
        return url;
    }
    cmark_node_set_literal(child, text.substr(0, cut).c_str());
    cmark_node_set_url(link, kept.c_str());
    return kept;
}

void rewrite_tree(cmark_node* doc, Conversion& cv) {
    // The parser can leave one run of text in several nodes. Joining them first lets a token lie
    // whole inside one node, where split_tokens can find it.
    cmark_consolidate_text_nodes(doc);
    // Nodes are gathered first and changed after the iterator is freed, since it could lose its
    // place when the node it stands on is removed.
    std::vector<cmark_node*> code_blocks, code_spans, token_texts, links;
    cmark_iter* iter = cmark_iter_new(doc);
    for (auto ev = cmark_iter_next(iter); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(iter)) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_CODE_BLOCK: code_blocks.push_back(node); break;
            case CMARK_NODE_CODE:
                if (has_token(literal_of(node))) code_spans.push_back(node);
                break;
            case CMARK_NODE_TEXT:
                if (has_token(literal_of(node))) token_texts.push_back(node);
                break;
            case CMARK_NODE_LINK:
            case CMARK_NODE_IMAGE: links.push_back(node); break;
            default: break;
        }
    }
    cmark_iter_free(iter);

    for (cmark_node* link : links) {
        const char* url = cmark_node_get_url(link);
        std::string u = url != nullptr ? url : "";
        if (cmark_node_get_type(link) == CMARK_NODE_LINK) u = end_autolink_at_punctuation(link, u);
        // Pictures and links have separate tests. A refused address is emptied, but the link text
        // or alt text stays in the page.
        const bool ok = cmark_node_get_type(link) == CMARK_NODE_IMAGE ? html::is_safe_image_src(u) : html::is_safe_link(u);
        if (!ok) cmark_node_set_url(link, "");
    }

    for (cmark_node* node : code_blocks) {
        const std::string lit = literal_of(node);
        if (has_token(lit)) {
            // A marker that stood indented became indented code holding only its token.
            const std::string trimmed = trim(lit);
            const auto pieces = split_tokens(trimmed);
            if (pieces.size() == 1 && pieces[0].is_token && cv.code_at(pieces[0].index) != nullptr) {
                const CodeBlock& block = *cv.code_at(pieces[0].index);
                if (is_document(block) || is_html_page_artifact(block)) {
                    for (cmark_node* b : block_nodes(pieces[0].index, nullptr, cv)) {
                        if (!cmark_node_insert_before(node, b)) cmark_node_free(b);
                    }
                    cmark_node_free(node);
                    continue;
                }
                cmark_node_set_literal(node, block.body.c_str());
                cmark_node_set_fence_info(node, trim(block.lang).c_str());
            } else {
                cmark_node_set_literal(node, tokens_as_markers(lit).c_str());
            }
            // Skips the heading test below: a stored body such as "# note" is code and must not
            // become a heading.
            continue;
        }
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        const bool fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0;
        const char* info = cmark_node_get_fence_info(node);
        int level = 0;
        std::string text;
        if (!fenced && (info == nullptr || *info == '\0') && heading_trap(lit, level, text)) {
            cmark_node* heading = cmark_node_new(CMARK_NODE_HEADING);
            cmark_node_set_heading_level(heading, level);
            cmark_node* t = cmark_node_new(CMARK_NODE_TEXT);
            cmark_node_set_literal(t, text.c_str());
            cmark_node_append_child(heading, t);
            if (cmark_node_insert_before(node, heading)) {
                cmark_node_free(node);
            } else {
                cmark_node_free(heading);
            }
        }
    }

    for (cmark_node* node : code_spans) cmark_node_set_literal(node, tokens_as_markers(literal_of(node)).c_str());

    std::vector<cmark_node*> paragraphs;
    for (cmark_node* text : token_texts) {
        cmark_node* parent = cmark_node_parent(text);
        if (parent != nullptr && cmark_node_get_type(parent) == CMARK_NODE_PARAGRAPH) {
            // Texts come in document order and a paragraph holds no other paragraph, so texts of
            // one paragraph follow each other and comparing with the last entry is enough to avoid
            // a double split.
            if (paragraphs.empty() || paragraphs.back() != parent) paragraphs.push_back(parent);
            continue;
        }
        // Headings, table cells and inline containers hold no blocks: the code
        // goes in after rendering, in place of a placeholder.
        std::string out;
        const std::string lit = literal_of(text);
        for (const auto& piece : split_tokens(lit)) {
            if (!piece.is_token) {
                out += piece.text;
            } else if (cv.code_at(piece.index) != nullptr) {
                // The marker text is kept as well, for a placeholder that ends up inside a tag,
                // such as an alt attribute.
                out += cv.hold('K', piece.index, code_block_marker(piece.index));
            }
        }
        cmark_node_set_literal(text, out.c_str());
    }
    // Left until the loop is over: a split frees token texts, and a later entry of token_texts may
    // sit in the same paragraph.
    for (cmark_node* para : paragraphs) split_paragraph(para, cv);
}

// --- after rendering ------------------------------------------------------------

// Puts the held pieces back: pictures and code in the text, the marker text
// inside code and attributes.
std::string release_holds(std::string_view html_text, const Conversion& cv) {
    if (cv.holds.empty()) return std::string(html_text);
    // Copies one piece and fills in its placeholders. Filled-in content goes straight to out and
    // is not searched again, so a bracket in it cannot open another placeholder.
    auto expand = [&](std::string_view piece, bool as_text_only, std::string& out) {
        std::size_t plain = 0;
        std::size_t pos = piece.find(kHoldOpen);
        while (pos != std::string_view::npos) {
            std::size_t p = pos + kHoldOpen.size();
            std::size_t n = 0, value = 0;
            while (p + n < piece.size() && piece[p + n] >= '0' && piece[p + n] <= '9' && n < 9) {
                value = value * 10 + std::size_t(piece[p + n] - '0');
                ++n;
            }
            if (n == 0 || piece.substr(p + n, kHoldClose.size()) != kHoldClose || value >= cv.holds.size()) {
                pos = piece.find(kHoldOpen, pos + 1);
                continue;
            }
            out.append(piece.substr(plain, pos - plain));
            const Hold& h = cv.holds[value];
            if (as_text_only || h.kind == 'M') {
                out += html::escape_attr(h.marker_text);
            } else if (h.kind == 'I') {
                // The index needs no test here, because an 'I' entry is made only after preprocess
                // has checked it against the list.
                out += html::image_tag((*cv.images)[h.index]);
            } else if (h.kind == 'D') {
                out += html::document_card_html((*cv.code)[h.index], h.marker_text);
            } else if (h.kind == 'P') {
                out += html::page_preview_html((*cv.code)[h.index], h.marker_text);
            } else {
                out += html::code_block_html((*cv.code)[h.index]);
            }
            plain = p + n + kHoldClose.size();
            pos = piece.find(kHoldOpen, plain);
        }
        out.append(piece.substr(plain));
    };
    std::string out;
    out.reserve(html_text.size() + 256);
    html::for_each_piece(html_text, {"pre", "code"}, [&](std::string_view piece, bool is_tag, int depth) {
        // Tags and the inside of pre and code take the marker text: a picture or a block there
        // would break the attribute or the code around it.
        expand(piece, is_tag || depth > 0, out);
    });
    return out;
}

// i must lie inside s. len gives the width in bytes, 3 for the ideographic space and 2 for the
// no-break space, and is set only when true is returned.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        len = 1;
        return true;
    }
    if (s.substr(i, 3) == "\xE3\x80\x80") {  // ideographic space
        len = 3;
        return true;
    }
    if (s.substr(i, 2) == "\xC2\xA0") {
        len = 2;
        return true;
    }
    return false;
}

// Links bare http(s) addresses in one run of (escaped) text.
void link_addresses(std::string_view text, std::string& out) {
    std::size_t plain = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t a = text.find("http://", pos);
        const std::size_t b = text.find("https://", pos);
        // npos is the largest value, so the minimum is the nearer address, or npos when both are
        // missing.
        const std::size_t start = std::min(a, b);
        if (start == std::string_view::npos) break;
        std::size_t end = start;
        std::size_t len = 0;
        while (end < text.size() && !is_space_at(text, end, len)) {
            // Quotes and angle brackets are not part of an address.
            const std::string_view rest = text.substr(end);
            // The text is escaped, so these marks appear as entities. "&amp;" is not among them,
            // and an address with "?a=1&amp;b=2" stays whole.
            if (starts_with(rest, "&quot;") || starts_with(rest, "&lt;") || starts_with(rest, "&gt;")) break;
            if (is_cjk_punctuation(rest)) break;
            ++end;
        }
        while (end > start && std::string_view(".,;:!?)]}").find(text[end - 1]) != std::string_view::npos) --end;
        const std::string_view url = text.substr(start, end - start);
        const std::size_t scheme_end = url.find("://") + 3;
        if (url.size() <= scheme_end) {
            pos = start + 1;
            continue;
        }
        out.append(text.substr(plain, start - plain));
        const std::string href = replace_all(std::string(url), "\"", "&quot;");
        out += "<a href=\"" + href + "\">" + std::string(url) + "</a>";
        plain = end;
        pos = end;
    }
    out.append(text.substr(plain));
}

std::string link_bare_addresses(std::string_view html_text) {
    // Text inside a link is passed over, so a link the parser made does not get a second one
    // inside it.
    return html::map_text_outside(html_text, {"code", "script", "style", "pre", "a"},
                                  [](std::string_view text, std::string& out) {
                                      if (text.find("http") == std::string_view::npos) {
                                          out.append(text);
                                          return;
                                      }
                                      // Marker payloads (captions) are left for their own pass.
                                      for (const auto& seg : scan_markers(text)) {
                                          if (seg.kind == SegmentKind::Text) {
                                              link_addresses(seg.text, out);
                                          } else {
                                              out.append(seg.raw);
                                          }
                                      }
                                  });
}

// "<br />" right before the end of a paragraph, list item or table cell.
std::string drop_trailing_breaks(std::string_view html_text) {
    std::string out;
    out.reserve(html_text.size());
    std::size_t plain = 0;
    std::size_t pos = html_text.find("<br");
    while (pos != std::string_view::npos) {
        const std::size_t close = html_text.find('>', pos);
        if (close == std::string_view::npos) break;
        const std::string_view tag = html_text.substr(pos, close - pos + 1);
        if (tag == "<br />" || tag == "<br>" || tag == "<br/>") {
            std::size_t next = close + 1;
            while (next < html_text.size() && (html_text[next] == '\n' || html_text[next] == ' ')) ++next;
            const std::string_view rest = html_text.substr(next);
            if (starts_with(rest, "</p>") || starts_with(rest, "</li>") || starts_with(rest, "</td>") ||
                starts_with(rest, "</th>")) {
                // plain moves past the break and the white space behind it, so "text<br />\n</p>"
                // becomes "text</p>". A break followed by anything else is copied with the text
                // around it.
                out.append(html_text.substr(plain, pos - plain));
                plain = next;
            }
        }
        pos = html_text.find("<br", close);
    }
    out.append(html_text.substr(plain));
    return out;
}

void ensure_extensions() {
    static std::once_flag once;
    // The registry is shared by the whole process, so it is filled once even when several threads
    // convert at the same time. Without it the lookup of "table" and the others finds nothing.
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// A single line break in a message is rendered as <br />; without this option it would be a plain
// line end, which browsers show as a space.
constexpr int kOptions = CMARK_OPT_HARDBREAKS;

}  // namespace

namespace html {

std::string image_source(const ImageBlock& block) {
    // Each source is used only if it passes the test, so a refused data_uri still falls back to
    // src. An empty result makes preprocess write the text mark instead.
    if (!block.data_uri.empty() && is_safe_image_src(block.data_uri)) return block.data_uri;
    if (!block.src.empty() && is_safe_image_src(block.src)) return block.src;
    return {};
}

std::string image_tag(const ImageBlock& block) {
    const std::string src = image_source(block);
    if (src.empty()) return {};
    return "<img src=\"" + escape_attr(src) + "\" alt=\"" + escape_attr(markdown_alt(block)) + "\">";
}

// Writes the same shape as the renderer, so the highlighting pass can find these blocks too.
// Without a language there is no class, and that pass leaves the block alone.
std::string code_block_html(const CodeBlock& block) {
    const std::string lang = trim(block.lang);
    std::string out = "<pre><code";
    if (!lang.empty()) out += " class=\"language-" + escape_attr(lang) + "\"";
    out += ">" + escape_html(block.body) + "</code></pre>";
    return out;
}

}  // namespace html

std::string markdown_to_html(std::string_view text, const MarkdownSources& sources) {
    Conversion cv;
    cv.code = sources.code_blocks;
    cv.images = sources.image_blocks;
    html::MathHolds math;
    // Read from the inside out. protect must run before preprocess, because it strips placeholder
    // brackets and would remove the ones preprocess adds. math is filled here and handed to
    // release_math at the end.
    const std::string source = preprocess(protect(html::hold_math(normalise_newlines(text), sources.math, math)), cv);

    ensure_extensions();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
    if (!parser) return simple_text_to_html(text);
    for (const char* name : {"table", "strikethrough", "autolink"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), ext);
        }
    }
    cmark_parser_feed(parser.get(), source.data(), source.size());
    std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
    if (!doc) return simple_text_to_html(text);
    rewrite_tree(doc.get(), cv);

    // The extension list belongs to the parser, so the parser must live until this call is done.
    // The result is an allocated C string that the caller owns, hence the std::free below.
    char* rendered = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
    if (rendered == nullptr) return simple_text_to_html(text);
    std::string out = restore(rendered);
    std::free(rendered);

    // Wide tables scroll inside the column instead of widening the page.
    if (out.find("<table>") != std::string::npos) {
        // Done before the holds are released, so tables inside a card or preview are not wrapped.
        // A "<table>" typed in the message is "&lt;table&gt;" by now and does not match.
        out = replace_all(std::move(out), "<table>", "<div class=\"table-wrap\"><table>");
        out = replace_all(std::move(out), "</table>", "</table></div>");
    }
    // Comes before the link pass, which needs the markers back in place so that it can step around
    // captions.
    out = release_holds(out, cv);
    out = link_bare_addresses(out);
    out = drop_trailing_breaks(out);
    out = html::release_math(std::move(out), math);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (trim(out).empty()) return "<p></p>";
    return out;
}

std::string text_to_html(std::string_view text, const std::vector<CodeBlock>& code_blocks) {
    MarkdownSources sources;
    sources.code_blocks = &code_blocks;
    return markdown_to_html(text, sources);
}

namespace {

void append_prose_paragraphs(std::string_view text, std::string& out) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string para = trim(text.substr(start, end - start));
        // Escaping comes first, or the "<br>" tags would be escaped too. "a\nb\n\nc" gives
        // "<p>a<br>b</p><p>c</p>".
        if (!para.empty()) out += "<p>" + replace_all(escape_html(para), "\n", "<br>") + "</p>";
        start = end + 2;
    }
}

}  // namespace

namespace {

// Backticks at the start of `line` (the fence length), 0 when fewer than three.
std::size_t fence_run(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '`') ++n;
    return n >= 3 ? n : 0;
}

}  // namespace

std::string simple_text_to_html(std::string_view raw) {
    // A fence opens on a line of three or more backticks and a language, and
    // closes on a line of at least as many backticks and nothing else, so
    // shorter fences inside the code (a README's) stay code.
    const std::string text = normalise_newlines(raw);
    std::string out;
    std::string_view rest(text);
    std::size_t prose_start = 0;
    std::size_t pos = 0;
    auto line_at = [&](std::size_t at) {
        std::size_t end = rest.find('\n', at);
        return rest.substr(at, (end == std::string_view::npos ? rest.size() : end) - at);
    };
    while (pos < rest.size()) {
        const std::string_view line = line_at(pos);
        const std::size_t run = fence_run(line);
        // Points one past the line break, and so to size + 1 when the last line has none. It is
        // compared with the size before it is used.
        const std::size_t next = pos + line.size() + 1;
        if (run == 0) {
            pos = next;
            continue;
        }
        const std::string_view lang = trim_view(line.substr(run));
        std::optional<std::size_t> close;
        for (std::size_t at = next; at < rest.size();) {
            const std::string_view l = line_at(at);
            if (fence_run(l) >= run && trim_view(l.substr(fence_run(l))).empty()) {
                close = at;
                break;
            }
            at += l.size() + 1;
        }
        // An unclosed fence, or a backtick after the run as in "```x```", counts as prose.
        // prose_start does not move, so the line is printed with its paragraph.
        if (!close || lang.find('`') != std::string_view::npos) {
            pos = next;
            continue;
        }
        append_prose_paragraphs(rest.substr(prose_start, pos - prose_start), out);
        // When the closing fence comes right after the opening one, *close equals next and the
        // body is empty. Otherwise the body keeps its last line break.
        CodeBlock block{.body = std::string(rest.substr(next, *close - next)), .lang = std::string(lang)};
        out += html::code_block_html(block);
        pos = *close + line_at(*close).size() + 1;
        prose_start = pos;
    }
    // After a closing fence on a last line without a line break, prose_start is size + 1, and
    // substr would throw without this test.
    if (prose_start < rest.size()) append_prose_paragraphs(rest.substr(prose_start), out);
    return out.empty() ? "<p></p>" : out;
}

}  // namespace ludra
