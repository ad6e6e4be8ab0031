// SPDX-License-Identifier: MIT
#include "core/render/renderers.hpp"

#include "core/i18n/i18n.hpp"
#include "core/model/markers.hpp"
#include "core/render/artifacts.hpp"
#include "core/render/message_time.hpp"
#include "core/render/text_tables.hpp"
#include "core/base/text_util.hpp"

#include <algorithm>

namespace ludra {
namespace {

enum class ImageForm { Mark, Link };

// Message heads of the Markdown file are "###" headings.
constexpr int kMessageHeadLevel = 3;

std::string image_link_form(const ImageBlock& b) {
    if (b.inline_ || b.src.empty()) return image_mark(b);
    std::string alt = markdown_alt(b);
    if (alt.empty()) alt = t("render.image", "Image");
    return "[" + alt + "](" + b.src + ")";
}

// A code block as a fenced block: longer fences than any backtick run inside,
// so the body can never close it early.
std::string fenced_code(const CodeBlock& c) {
    std::size_t longest = 0, run = 0;
    for (char ch : c.body) {
        run = ch == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    std::string out = fence + c.lang + "\n" + c.body;
    if (!c.body.empty() && c.body.back() != '\n') out += "\n";
    return out + fence;  // the line ends with what follows
}

// A document artifact in the plain formats: its text as it is, under its
// title. The extension writes a bold label line naming the artifact before it;
// without one, the title goes in as such a line.
void append_document(std::string& out, const CodeBlock& cb) {
    std::string before = out;
    const bool labelled = take_artifact_label(before, cb).has_value();
    // The document starts a paragraph of its own: one blank line before it.
    auto blank_line = [&out] {
        if (out.empty()) return;
        if (out.back() != '\n') out += '\n';
        if (out.size() < 2 || out[out.size() - 2] != '\n') out += '\n';
    };
    if (!labelled && !trim(cb.title).empty()) {
        blank_line();
        out += "**" + trim(cb.title) + "**\n";
    }
    blank_line();
    out += cb.body;
    while (!out.empty() && out.back() == '\n') out.pop_back();  // the line ends with what follows
}

// The message text with every marker replaced for the plain formats. Both
// keep code blocks fenced with their language, so that they stay code (with
// their indentation) in every Markdown viewer and a "# comment" in them never
// reads as a heading; documents are written out as text.
std::string replace_markers(const MessageRecord& m, ImageForm form) {
    std::string out;
    out.reserve(m.text.size() + 64);
    bool end_line = false;  // a fence or document was written: its last line still needs its end
    for (const TextSegment& seg : scan_markers(m.text)) {
        if (end_line && !(seg.kind == SegmentKind::Text && !seg.text.empty() && seg.text.front() == '\n')) out += '\n';
        end_line = false;
        switch (seg.kind) {
            case SegmentKind::Text: out += seg.text; break;
            case SegmentKind::Code:
                if (m.code_blocks.empty()) out += seg.raw;
                else if (seg.index_valid && seg.index < m.code_blocks.size())
                {
                    const CodeBlock& cb = m.code_blocks[seg.index];
                    if (is_document(cb)) {
                        append_document(out, cb);
                    } else {
                        if (!out.empty() && out.back() != '\n') out += '\n';  // a fence opens its own line
                        out += fenced_code(cb);
                    }
                    end_line = true;
                }
                break;
            case SegmentKind::Image:
                if (m.image_blocks.empty()) {
                    out += seg.raw;
                } else if (seg.index_valid && seg.index < m.image_blocks.size()) {
                    const ImageBlock& b = m.image_blocks[seg.index];
                    out += form == ImageForm::Mark ? image_mark(b) : image_link_form(b);
                }
                break;
            case SegmentKind::Caption: {
                const std::string caption = trim(seg.text);
                if (!caption.empty()) out += "*" + caption + "*";
                break;
            }
            case SegmentKind::Products: out += product_lines(decode_products(seg.text)); break;
            case SegmentKind::Chart:
                if (auto chart = decode_chart(seg.text)) out += chart_table(*chart);
                break;
        }
    }
    return out;
}

// " (2025-03-01 18:15)" after a message head when message times are on.
std::string head_time(const MessageRecord& m, bool with_time) {
    if (!with_time) return {};
    const std::string when = message_time_text(m.created_at);
    return when.empty() ? std::string() : " (" + when + ")";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void finish_document(std::string& doc) {
    while (!doc.empty() && is_space(doc.back())) doc.pop_back();
    doc.push_back('\n');
}

const MessageList& messages_of(const RenderArgs& args) {
    static const MessageList empty;
    return args.messages ? *args.messages : empty;
}

// Room for the whole document up front: growing a string of a megabyte by
// doubling costs more than the rendering itself.
std::size_t estimated_size(const RenderArgs& args) {
    std::size_t n = args.title.size() + args.url.size() + args.ts.size() + 256;
    for (const MessageRecord& m : messages_of(args)) {
        n += m.text.size() + 64;
        for (const auto& c : m.code_blocks) n += c.body.size();
    }
    return n + n / 16;
}

std::vector<std::string> header_lines(const RenderArgs& args, const SettingsSnapshot& settings) {
    const BodyHeaderOptions opts = body_header_options(settings);
    std::vector<std::string> lines;
    if (opts.include_timestamp) lines.push_back(t("meta.saved_at", "Saved at:") + " " + args.ts);
    if (opts.include_url) lines.push_back(t("meta.url", "URL:") + " " + address_text(args.url, args.is_temporary_chat));
    if (opts.include_tags && args.tags && !trim(*args.tags).empty()) {
        lines.push_back(t("meta.tags", "Tags:") + " " + *args.tags);
    }
    return lines;
}

}  // namespace

std::string reduce_shopping_links(std::string_view text) {
    if (text.find("ibp=oshop") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('[', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find_first_of("[]", open + 1);
        if (close == std::string_view::npos) break;
        if (text[close] == '[' || close + 1 >= text.size() || text[close + 1] != '(') {
            out.append(text, i, close - i);
            i = close;
            continue;
        }
        const std::size_t addr_start = close + 2;
        std::size_t addr_end = addr_start;
        while (addr_end < text.size() && text[addr_end] != ')' && !is_space(text[addr_end])) ++addr_end;
        const std::string_view addr = text.substr(addr_start, addr_end - addr_start);
        if (addr_end < text.size() && text[addr_end] == ')' &&
            (starts_with(addr, "http://") || starts_with(addr, "https://")) &&
            addr.find("ibp=oshop") != std::string_view::npos) {
            out.append(text, i, open - i);
            out.append(text, open + 1, close - open - 1);
            i = addr_end + 1;
        } else {
            out.append(text, i, close + 1 - i);
            i = close + 1;
        }
    }
    out.append(text, i, std::string_view::npos);
    return out;
}

std::string render_text(const RenderArgs& args) { return render_text(args, TextHeadStyle::Short); }

std::string render_text(const RenderArgs& args, TextHeadStyle head) {
    std::string doc;
    doc.reserve(estimated_size(args));
    doc += args.title;
    doc += '\n';
    const auto settings = settings_of(args);
    for (const auto& line : header_lines(args, *settings)) doc += line + "\n";
    doc += '\n';
    const bool with_time = include_message_time(*settings);
    std::size_t n = 0;
    for (const MessageRecord& m : messages_of(args)) {
        ++n;
        if (head == TextHeadStyle::Short) doc += "[" + std::to_string(n) + "] " + role_label(m) + head_time(m, with_time) + "\n";
        else doc += "----- " + std::to_string(n) + ". " + role_label(m) + head_time(m, with_time) + " -----\n";
        doc += realign_tables(reduce_shopping_links(replace_markers(m, ImageForm::Mark)));
        doc += "\n\n";
    }
    finish_document(doc);
    return doc;
}

std::string render_markdown(const RenderArgs& args) {
    std::string doc;
    doc.reserve(estimated_size(args));
    doc += "# " + args.title + "\n\n";
    const auto settings = settings_of(args);
    for (const auto& line : header_lines(args, *settings)) doc += "> " + line + "\n";
    doc += '\n';
    const bool with_time = include_message_time(*settings);
    std::size_t n = 0;
    for (const MessageRecord& m : messages_of(args)) {
        ++n;
        doc += "---\n\n### " + std::to_string(n) + ". " + role_label(m) + head_time(m, with_time) + "\n\n";
        // The content's own headings rank below the message head in every outline.
        doc += shift_markdown_headings(replace_markers(m, ImageForm::Link), kMessageHeadLevel);
        doc += "\n\n";
    }
    finish_document(doc);
    return doc;
}

std::shared_ptr<const SettingsSnapshot> settings_of(const RenderArgs& args) {
    return args.settings ? args.settings : SettingsSnapshot::load();
}

}  // namespace ludra
