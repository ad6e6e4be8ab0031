// SPDX-License-Identifier: MIT
#include "core/import/import_page.hpp"

#include "core/i18n/i18n.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

extern "C" {
// The page's HTML and script are linked into the program as byte arrays. C linkage keeps the
// symbol names unmangled, and the sizes are symbols of their own because sizeof cannot be applied
// to an array declared without a bound.
extern const unsigned char ludra_import_page_html[];
extern const unsigned long ludra_import_page_html_size;
extern const unsigned char ludra_import_page_js[];
extern const unsigned long ludra_import_page_js_size;
}

namespace ludra {

namespace {

using OJ = nlohmann::ordered_json;

// The view copies nothing and takes its length from the size symbol, so the data needs no
// terminating NUL.
std::string_view embedded(const unsigned char* data, unsigned long size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Covers element text and double-quoted attribute values. Working one character at a time keeps
// the "&" of an inserted entity from being escaped again: "a<b" becomes "a&lt;b".
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A JSON literal that can stand inside a script element: no "<" can end it
// ("</script>") or open a comment.
std::string script_literal(const OJ& value) {
    // The replace handler turns invalid UTF-8 into U+FFFD; with the default strict handler dump()
    // would throw and no page would be built.
    std::string text = value.dump(-1, ' ', false, OJ::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes ("é" gives
// "%C3%A9"). The unsigned char matters: a negative value would index outside the digit table.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Replaces each "@@name@@" of `tmpl` by lookup(name) in one pass: what is put
// in is never scanned again, so no value can smuggle a marker in.
std::string fill_markers(std::string_view tmpl, const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    std::string out;
    out.reserve(tmpl.size() + tmpl.size() / 2);
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        auto open = tmpl.find("@@", pos);
        // With no opening or no closing "@@" left, the loop ends and the remainder is copied
        // unchanged after it.
        if (open == std::string_view::npos) break;
        auto close = tmpl.find("@@", open + 2);
        if (close == std::string_view::npos) break;
        auto name = tmpl.substr(open + 2, close - open - 2);
        // Marker names hold no whitespace, so a stray "@@" in running text is not looked up
        // together with the words after it.
        auto value = name.find_first_of(" \n\t") == std::string_view::npos ? lookup(name) : std::nullopt;
        if (!value) {
            // Only the opening "@@" is passed over, since the closing one may open a real marker.
            // In "a@@b c@@TOKEN@@" the name "b c" is refused, "a@@" is copied, and the next round
            // starts at "b c" and finds TOKEN.
            out.append(tmpl.substr(pos, open + 2 - pos));
            pos = open + 2;
            continue;
        }
        out.append(tmpl.substr(pos, open - pos));
        out += *value;
        pos = close + 2;
    }
    out.append(tmpl.substr(pos));
    return out;
}

}  // namespace

// This list decides what the page can show: page_texts() looks up these keys alone, so a text
// marker in the HTML whose key is missing here stays unfilled. The views point at string literals
// and therefore stay valid.
const std::vector<std::string_view>& import_page_text_keys() {
    static const std::vector<std::string_view> keys = {
        // written into the document
        "title", "h1", "lead", "btn.clear", "btn.settings", "btn.all", "btn.none", "btn.unimported", "btn.start",
        "btn.cancel", "keepfiles", "th.title", "th.messages", "th.images", "th.updated", "th.status",
        // used by the script
        "drop", "drop.busy", "drop.not_zip", "zip.none", "rows.initial", "rows.empty", "badge.empty",
        "badge.imported", "badge.new", "vendor.unknown", "edition", "format.txt", "status.idle", "status.loading",
        "status.picking", "status.pick_cancelled", "status.cancelling", "status.item", "count.selected",
        "count.estimate", "count.formats", "count.unplaced", "error.read_failed", "error.pdf_unavailable",
        "error.pick_window", "error.pick_failed", "reason.unknown", "handoff.progress", "handoff.this_zip",
        "handoff.not_installed", "handoff.failed_reason", "handoff.failed", "upload.progress",
        "upload.begin_failed", "upload.chunk_failed", "upload.end_failed", "widget.labeled", "widget.generic",
        "confirm.reimport", "result.saved", "result.skipped", "result.failed", "result.cancelled",
        "result.unplaced",
        // what could not be read, in plain words
        "error.zip_invalid", "error.zip_unreadable", "error.zip_not_found", "error.not_export", "reason.no_answer",
        "rows.unreadable", "problems.count", "problems.some", "problems.separator", "problems.more",
        "problem.malformed", "problem.malformed_rest", "problem.damaged", "problem.damaged_at", "problem.checksum",
        "handoff.waiting"};
    return keys;
}

// Each text is stored under its short name but translated by its full one: "btn.start" holds the
// text of "import.page.btn.start".
OJ page_texts(const std::string& lang) {
    OJ texts = OJ::object();
    for (auto key : import_page_text_keys()) texts[std::string(key)] = t("import.page." + std::string(key), std::nullopt, lang);
    return texts;
}

// Fills the script template first, then the HTML template, which takes the finished script in
// through its "script" marker. Both draw on the same texts object, so the markup and the script
// agree on the language.
std::string build_import_page(const ImportPageArgs& args) {
    // The language is asked for on each build, which is how a change made in the program reaches
    // the next page load.
    const std::string lang = args.lang.empty() ? get_lang() : args.lang;
    const OJ texts = page_texts(lang);
    // The values are complete JSON literals that bring their own quotes, so the script template
    // must place these markers unquoted. The transparent std::less<> lets find() take a
    // string_view.
    const std::map<std::string, std::string, std::less<>> script_values = {
        {"TOKEN", script_literal(args.token)},
        {"VENDOR", script_literal(args.vendor)},
        {"TEXTS", script_literal(texts)},
        {"PARSER_GLOBAL", script_literal(args.parser_global)},
        {"PARSER_ENTRY", script_literal(args.parser_entry)},
        {"URL_PREFIX", script_literal(args.conversation_url_prefix)},
    };
    const std::string script =
        fill_markers(embedded(ludra_import_page_js, ludra_import_page_js_size),
                     [&](std::string_view name) -> std::optional<std::string> {
                         auto it = script_values.find(name);
                         if (it == script_values.end()) return std::nullopt;
                         return it->second;
                     });
    return fill_markers(embedded(ludra_import_page_html, ludra_import_page_html_size),
                        [&](std::string_view name) -> std::optional<std::string> {
                            // Goes in without markup escaping, because entities are not decoded
                            // inside a script element; the values in it have already been through
                            // script_literal().
                            if (name == "script") return script;
                            // Must be answered before the general prefix branch, as "lang" is not
                            // one of the text keys and would be left unfilled there.
                            if (name == "e:lang") return escape_markup(lang);
                            // Percent-encoding leaves only letters, digits and "-_.~%", so the
                            // result needs no markup escaping as well.
                            if (name == "u:token") return url_encode(args.token);
                            // One letter and a colon select the treatment, the rest is the text
                            // key: "e:btn.start" gives the escaped text of "btn.start". The size
                            // check also rules out an empty key.
                            if (name.size() > 2 && name[1] == ':') {
                                const std::string key(name.substr(2));
                                auto it = texts.find(key);
                                if (it == texts.end() || !it->is_string()) return std::nullopt;
                                const std::string text = it->get<std::string>();
                                if (name[0] == 'e') return escape_markup(text);
                                // Body texts carry their own emphasis (<br>, <strong>).
                                if (name[0] == 'm') return text;
                            }
                            return std::nullopt;
                        });
}

}  // namespace ludra
