// SPDX-License-Identifier: MIT
// The page: skeleton, body header, one block per message part, and in the
// modern style the highlighted code with language headers.
#include "core/render/html/html_render.hpp"

#include "core/render/html/html_blocks.hpp"
#include "core/render/html/html_code_p.hpp"
#include "core/render/html/html_markdown.hpp"
#include "core/render/html/html_util_p.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/i18n/i18n.hpp"
#include "core/model/markers.hpp"
#include "core/render/message_time.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace ludra {
namespace {

// Builds one complete HTML page from a message list. render_html reads the settings, has
// message_blocks produce the conversation, then puts head, style sheet and body header around it.
// message_blocks runs one PageWriter over a short list, or one per stretch on several threads for
// a long one. A writer carries only the last participant's name from part to part, so parts must
// be added in conversation order, and a writer starting midway needs continue_after first. All
// writers share the style, the messages and the math cache.
constexpr std::string_view kUserPartSeparator = "\n\n---\n\n";

// Filled once by render_html before any writer starts; the writers and their threads only read it.
struct PageStyle {
    bool modern = true;
    std::string font;
    bool message_time = false;  // each message's time beside its head
};

// <time class="msg-time"> for a message with a readable time, else "".
std::string time_html(const MessageRecord& m) {
    const std::string when = message_time_text(m.created_at);
    if (when.empty()) return {};
    return "<time class=\"msg-time\" datetime=\"" + message_time_iso(m.created_at) + "\">" + escape_html(when) + "</time>";
}

// A role in this list is used as a CSS class without escaping; add_part replaces others by
// "message", so free text does not reach the class attribute.
bool is_known_role(std::string_view role) {
    return role == "user" || role == "assistant" || role == "system" || role == "tool" || role == "participant";
}

std::string label_of(const MessageRecord& m) { return role_label(m); }

// Each line is escaped while it is built, because the lines are joined with real <br> tags and can
// contain a link. With all options off the result is empty.
std::string body_header(const RenderArgs& args, const SettingsSnapshot& settings) {
    const BodyHeaderOptions opts = body_header_options(settings);
    std::vector<std::string> lines;
    if (opts.include_timestamp) lines.push_back(escape_html(t("meta.saved_at", "Saved at:") + " " + args.ts));
    if (opts.include_url) {
        const std::string address = address_text(args.url, args.is_temporary_chat);
        std::string line = escape_html(t("meta.url", "URL:")) + " ";
        // The address becomes a link only if there is one, the chat is not temporary and
        // is_safe_link accepts it; otherwise the text from address_text is shown escaped.
        if (!address.empty() && !args.is_temporary_chat && html::is_safe_link(args.url)) {
            line += "<a href=\"" + html::escape_attr(args.url) + "\">" + escape_html(args.url) + "</a>";
        } else {
            line += escape_html(address);
        }
        lines.push_back(line);
    }
    // Trimming only decides whether the line appears; the tags themselves are printed as given.
    if (opts.include_tags && args.tags && !trim(*args.tags).empty()) {
        lines.push_back(escape_html(t("meta.tags", "Tags:") + " " + *args.tags));
    }
    return join(lines, "<br>");
}

// Only user text is split, and line endings are unified first so that a separator written with
// CRLF is found too. "a\n\n---\n\nb" gives "a" and "b"; text without a separator gives one part,
// and empty text one empty part.
std::vector<std::string> parts_of(const MessageRecord& m) {
    if (m.role != "user") return {m.text};
    const std::string text = replace_all(replace_all(m.text, "\r\n", "\n"), "\r", "\n");
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(kUserPartSeparator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + kUserPartSeparator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Every part: product cards, then charts, then image grids.
std::string finish_blocks(std::string html_text, const MessageRecord& m) {
    html_text = html::apply_products(html_text);
    html_text = html::apply_charts(html_text);
    return html::apply_image_grid(html_text, m.image_blocks);
}

// Setting image_blocks turns image markers into pictures in the flow, which participant_text
// avoids by leaving it unset. The sources point into the message, so it must stay alive during the
// conversion.
std::string markdown_content(const MessageRecord& m, std::string_view text, math::MathCache* math) {
    MarkdownSources sources;
    sources.math = math;
    sources.code_blocks = &m.code_blocks;
    sources.image_blocks = &m.image_blocks;
    std::string out = markdown_to_html(text, sources);
    out = html::apply_captions(out);
    out = html::mark_generated_images(out, m.image_blocks);
    return html::wrap_shop_tiles(out);
}

// Other markers are copied in their raw form, so the later caption, product and chart passes still
// find them.
std::string without_image_markers(std::string_view text) {
    std::string out;
    for (const auto& seg : scan_markers(text)) {
        if (seg.kind != SegmentKind::Image) out.append(seg.raw);
    }
    return out;
}

class PageWriter {
public:
    PageWriter(const PageStyle& style, bool has_logo, math::MathCache* math)
        : style_(style), has_logo_(has_logo), math_(math) {}

    // A user message with separators gives several blocks, each with its own label and time.
    void add_message(const MessageRecord& m) {
        for (const std::string& part : parts_of(m)) add_part(m, part);
    }
    // A writer that starts in the middle of the conversation: the message
    // before its first one, so that a participant's name is not repeated.
    void continue_after(const MessageRecord& previous) {
        // Stores the escaped label, the same form add_participant compares with. The simple style
        // labels every block, so it needs no previous name.
        if (style_.modern && previous.role == "participant") last_participant_ = escape_html(label_of(previous));
    }
    std::string& html() { return out_; }

private:
    void add_part(const MessageRecord& m, std::string_view part) {
        const std::string role = is_known_role(m.role) ? m.role : "message";
        const std::string label = escape_html(label_of(m));
        const std::string when = style_.message_time ? time_html(m) : std::string();
        const bool participant = m.role == "participant";
        // The name is taken out before the role is looked at, so a part of another role ends the
        // run. For A, A, user, A the name shows on the first, is left out on the second and shows
        // again on the last. The reset is needed because a moved-from optional still holds a
        // value.
        std::optional<std::string> last_participant = std::move(last_participant_);
        last_participant_.reset();

        if (participant && style_.modern) {
            add_participant(m, part, label, last_participant, when);
            return;
        }
        std::string content;
        if (participant) {
            // Only the simple style gets here with a participant: pictures first, then the text
            // without their markers.
            content = participant_images(m) + participant_text(m, part);
        } else if (m.role == "user") {
            content = finish_blocks(user_content_html(m, part), m);
        } else {
            content = finish_blocks(markdown_content(m, part, math_), m);
        }

        if (!style_.modern) {
            out_ += "<div class=\"msg " + role + "\"><div class=\"role\">" + label + when + "</div><div class=\"content\">" +
                    content + "</div></div>";
            return;
        }
        const std::string inner = "<div class=\"content prose\">" + content + "</div>";
        if (role == "assistant") {
            out_ += "<section class=\"msg assistant\"><div class=\"assistant-head\"><span class=\"";
            out_ += has_logo_ ? "assistant-logo" : "assistant-glyph";
            out_ += "\" aria-hidden=\"true\"></span><span class=\"role\">" + label + "</span>" + when + "</div>" + inner +
                    "</section>";
        } else if (role == "system") {
            // A system block shows no label, so its time goes inside the content, ahead of the
            // text.
            out_ += "<section class=\"msg system\">" +
                    (when.empty() ? inner : "<div class=\"content prose\">" + when + content + "</div>") + "</section>";
        } else if (role == "user") {
            out_ += "<section class=\"msg user\"><div class=\"role user-label\">" + label + when +
                    "</div><div class=\"bubble\">" + inner + "</div></section>";
        } else {
            // In the modern style this takes tool messages and those whose role became "message".
            out_ += "<section class=\"msg " + role + "\"><div class=\"bubble\"><div class=\"role\">" + label + when +
                    "</div>" + inner + "</div></section>";
        }
    }

    // All pictures first, as image paragraphs (a grid from two on).
    static std::string participant_images(const MessageRecord& m) {
        if (m.image_blocks.empty()) return {};
        std::string images;
        for (const auto& b : m.image_blocks) images += html::image_paragraph(b);
        return html::apply_image_grid(images, m.image_blocks);
    }

    std::string participant_text(const MessageRecord& m, std::string_view part) const {
        const std::string text = m.image_blocks.empty() ? std::string(part) : without_image_markers(part);
        // Text made up only of image markers gives "", which lets add_participant leave out the
        // bubble. Without pictures, blank text still goes through the converter.
        if (!m.image_blocks.empty() && trim(text).empty()) return {};
        MarkdownSources sources;
        sources.code_blocks = &m.code_blocks;
        sources.math = math_;
        return finish_blocks(html::apply_captions(markdown_to_html(text, sources)), m);
    }

    void add_participant(const MessageRecord& m, std::string_view part, const std::string& label,
                         const std::optional<std::string>& previous, const std::string& when) {
        std::string cls = "msg participant";
        if (m.attachment_only) cls += " attachment-only";
        out_ += "<section class=\"" + cls + "\">";
        // Both labels are already escaped, so equal names compare equal. No previous name means
        // the run starts here.
        if (!previous || *previous != label) {
            out_ += "<div class=\"role participant-label\">" + label + when + "</div>";
        } else if (!when.empty()) {
            out_ += "<div class=\"role participant-label\">" + when + "</div>";  // the name shows once, each time stays
        }
        if (!m.image_blocks.empty()) {
            out_ += "<div class=\"content prose\">" + participant_images(m) + "</div>";
            const std::string text = participant_text(m, part);
            if (!text.empty()) out_ += "<div class=\"bubble\"><div class=\"content prose\">" + text + "</div></div>";
        } else if (m.attachment_only) {
            // An attachment-only message without pictures shows its text outside a bubble.
            out_ += "<div class=\"content prose\">" + participant_text(m, part) + "</div>";
        } else {
            out_ += "<div class=\"bubble\"><div class=\"content prose\">" + participant_text(m, part) + "</div></div>";
        }
        out_ += "</section>";
        // Set on leaving, since add_part cleared it; the next part sees this name only if it
        // directly follows.
        last_participant_ = label;
    }

    // Held by reference, so the style must outlive the writer.
    const PageStyle& style_;
    bool has_logo_;
    math::MathCache* math_;
    std::string out_;
    std::optional<std::string> last_participant_;
};

// The messages [begin, end) as page blocks, code highlighted in the modern
// style on up to `threads` threads.
std::string blocks_of_range(const MessageList& messages, std::size_t begin, std::size_t end, const PageStyle& style,
                            bool has_logo, math::MathCache* math, std::size_t threads) {
    PageWriter writer(style, has_logo, math);
    // A stretch starting at message 40 looks at message 39, so a participant's run across the cut
    // still shows the name once.
    if (begin > 0) writer.continue_after(messages[begin - 1]);
    for (std::size_t i = begin; i < end; ++i) writer.add_message(messages[i]);
    if (!style.modern) return std::move(writer.html());
    return html::highlight_code_blocks(writer.html(), threads);
}

// Long conversations are cut into one stretch per core, of about equal text,
// each written and highlighted on its own thread; the stretches are joined in
// order, so the page is the same as when written in one go.
std::string message_blocks(const MessageList& messages, const PageStyle& style, bool has_logo,
                           math::MathCache* math, std::size_t max_threads) {
    constexpr std::size_t kMinMessagesPerStretch = 32;
    const std::size_t cores = max_threads == 0 ? code_highlight_threads() : max_threads;
    // Whole division keeps short conversations in one piece: 63 messages give 1, and 100 messages
    // on 8 cores give 3 stretches.
    const std::size_t stretches = std::min(cores, messages.size() / kMinMessagesPerStretch);
    // A single run may use all the threads for highlighting, whereas each stretch below gets 1, so
    // the two levels do not multiply.
    if (stretches < 2) return blocks_of_range(messages, 0, messages.size(), style, has_logo, math, max_threads);

    std::size_t total = 0;
    // The fixed 64 gives messages with little or no text some weight and keeps the total above
    // zero.
    for (const auto& m : messages) total += m.text.size() + 64;
    std::vector<std::size_t> bounds{0};
    std::size_t sum = 0;
    for (std::size_t i = 0; i < messages.size() && bounds.size() < stretches; ++i) {
        sum += messages[i].text.size() + 64;
        // bounds already holds the leading 0, so its size is the number of the cut being sought.
        // With a total of 9000 and 3 stretches, the cuts fall after the messages that bring the
        // sum to 3000 and 6000. If a cut lands after the last message, the final stretch is empty
        // and adds nothing.
        if (sum * stretches >= total * bounds.size()) bounds.push_back(i + 1);
    }
    bounds.push_back(messages.size());

    const std::size_t parts = bounds.size() - 1;
    std::vector<std::string> out(parts);
    std::vector<std::exception_ptr> failures(parts);
    // Each call writes only to its own slots of out and failures, so no lock is needed for them.
    // An exception leaving a thread function would end the program, so it is stored and thrown
    // again after the joins.
    auto work = [&](std::size_t k) {
        try {
            out[k] = blocks_of_range(messages, bounds[k], bounds[k + 1], style, has_logo, math, 1);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // Stretch 0 is left for the calling thread, so 3 stretches start two threads.
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(work, k);
        } catch (const std::system_error&) {
            work(k);  // no thread to spare: written here
        }
    }
    work(0);
    // All threads must finish before anything is thrown or read: they use the local vectors by
    // reference, and destroying a thread that is still joinable ends the program.
    for (auto& t : threads) t.join();
    // If several stretches failed, the earliest one in the conversation is reported.
    for (const auto& f : failures) {
        if (f) std::rethrow_exception(f);
    }
    std::size_t size = 0;
    for (const auto& o : out) size += o.size();
    std::string blocks;
    blocks.reserve(size);
    for (const auto& o : out) blocks += o;
    return blocks;
}

}  // namespace

std::string render_html(const RenderArgs& args) { return render_html(args, HtmlRenderOptions{}); }

std::string render_html(const RenderArgs& args, const HtmlRenderOptions& options) {
    const auto settings = settings_of(args);
    PageStyle style;
    // Any value other than "modern" selects the simple style.
    style.modern = settings->env_or_text("HTML_STYLE", "modern") == "modern";
    const std::string family = settings->env_or_text("HTML_FONT_FAMILY", "");
    style.font = font_stack(family, style.modern ? kModernFontStack : kSimpleFontStack);
    style.message_time = include_message_time(*settings);

    std::optional<std::string> logo;
    if (style.modern) {
        logo = brand_logo_data_uri(options.logo_folders.empty() ? brand_asset_folders() : options.logo_folders);
    }

    // The save's formulas, or this page's own (queued all at once).
    const auto math = math::cache_or_new(args.math);
    // Only a cache made here is prefetched; one passed in through args is used as it comes. The
    // local math pointer keeps the cache alive while the writers use the raw one.
    if (!args.math && args.messages != nullptr) math->prefetch(*args.messages);
    std::string blocks;
    // Without a message list the page still comes out, with its header and no blocks.
    if (args.messages != nullptr) blocks = message_blocks(*args.messages, style, logo.has_value(), math.get(), options.threads);

    const std::string title = escape_html(args.title);
    // Every interface language except "en" is marked as "ja".
    const std::string lang = get_lang() == "en" ? "en" : "ja";
    std::string page;
    // The extra room is for the style sheet and header; it only saves reallocations and is no
    // limit.
    page.reserve(blocks.size() + 16384);
    page += "<!DOCTYPE html><html lang=\"" + lang + "\"><head><meta charset=\"utf-8\">";
    if (style.modern) page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    page += "<title>" + title + "</title><style>";
    if (style.modern) {
        ModernSheetOptions sheet;
        sheet.theme = options.theme;
        sheet.font = style.font;
        sheet.logo_uri = logo;
        page += modern_style_sheet(sheet);
    } else {
        page += simple_style_sheet(style.font);
    }
    page += "</style></head><body><div class=\"container\">";
    // title was escaped above and is used here and in the head, so it must not be escaped again.
    const std::string header = "<h1>" + title + "</h1><div class=\"meta\">" + body_header(args, *settings) + "</div>";
    if (style.modern) {
        page += "<header class=\"page-header\">" + header + "</header><main class=\"conversation\">" + blocks + "</main>";
    } else {
        page += header + blocks;
    }
    page += "</div></body></html>";
    return page;
}

}  // namespace ludra
