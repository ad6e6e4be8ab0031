// SPDX-License-Identifier: MIT
#include "core/titles/title_text.hpp"

#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace ludra {
namespace {

using J = nlohmann::ordered_json;

// TAG_LIST's rule: a list of texts, or one text split at line breaks and commas.
std::vector<std::string> split_tag_value(const J& v) {
    std::vector<std::string> out;
    auto add = [&](std::string s) {
        // Trimming and the empty check sit here so that list items and split pieces follow the
        // same rule.
        s = trim(s);
        if (!s.empty()) out.push_back(std::move(s));
    };
    if (v.is_array()) {
        for (const auto& item : v) {
            if (item.is_string()) add(item.get<std::string>());
            else if (item.is_number()) add(item.dump());
        }
    } else if (v.is_string()) {
        std::string text = replace_all(replace_all(v.get<std::string>(), "\r\n", "\n"), "\r", "\n");
        for (auto& piece : split(replace_all(std::move(text), ",", "\n"), '\n')) add(piece);
    }
    return out;
}

// A stored null counts as missing, so the callers' fallbacks cover both. The pointer leads into
// `settings` and must not outlive it.
const J* find(const SettingsMap& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    auto it = settings.find(key);
    return it == settings.end() || it->is_null() ? nullptr : &*it;
}

// A placement switch: a flag as is; a text is off only for no/off/0/false.
bool placement_switch(const SettingsMap& settings, const char* key, bool fallback) {
    // The fallback serves a missing or null value here, and a list or map at the end.
    const J* v = find(settings, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        const std::string s = to_lower_ascii(trim(v->get<std::string>()));
        return !(s == "no" || s == "off" || s == "0" || s == "false");
    }
    return fallback;
}

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || is_unicode_space(c); }

bool name_means_low_line(char32_t c) {
    static std::unordered_map<char32_t, bool> cache;
    auto it = cache.find(c);
    if (it != cache.end()) return it->second;
    char buf[128];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
    bool yes = false;
    // A failed lookup or an empty name counts as no, which leaves the character as it is.
    if (U_SUCCESS(err) && n > 0) {
        std::string_view name(buf, static_cast<std::size_t>(n));
        // Matches part of the Unicode name, so variants are caught without a table: U+FF3F is
        // FULLWIDTH LOW LINE and becomes "_".
        yes = name.find("LOW LINE") != std::string_view::npos || name.find("UNDERSCORE") != std::string_view::npos;
    }
    cache.emplace(c, yes);
    return yes;
}

std::string char_name(char32_t c) {
    char buf[128];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
    // Code points without a name, such as control characters, show as "?".
    if (U_FAILURE(err) || n <= 0) return "?";
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Folds first, then asks for the Unicode name of what is still outside ASCII. The preview puts
// entry, tags and separator through this, so its byte comparisons see one form of the low line.
std::string normalize_low_lines(std::string_view text) {
    std::u32string out;
    for (char32_t c : fold_low_lines(utf8_to_u32(text))) {
        if (c > 127 && name_means_low_line(c)) c = U'_';
        out.push_back(c);
    }
    return u32_to_utf8(out);
}

// Fields whose key is missing or of the wrong type keep the defaults of TitleConfirmSettings,
// apart from those given a fallback here.
TitleConfirmSettings read_title_confirm_settings(const SettingsMap& settings) {
    TitleConfirmSettings s;
    if (const J* v = find(settings, "TAG_LIST")) s.tags = split_tag_value(*v);
    const J* en = find(settings, "TAG_ENABLED");
    if (en && en->is_array()) {
        s.enabled = split_tag_value(*en);  // an empty list: nothing ticked
    } else if (en && en->is_string() && !trim(en->get<std::string>()).empty()) {
        // A text holding only commas is not blank, yet splits into nothing, so no tag is enabled.
        s.enabled = split_tag_value(*en);
    } else {
        s.enabled = s.tags;  // missing, empty text or another type: every tag
    }
    if (const J* v = find(settings, "SELECTION_ORDER"); v && v->is_array()) s.stored_order = split_tag_value(*v);
    if (const J* v = find(settings, "TAG_PATTERN"); v && v->is_string() && !v->get<std::string>().empty())
        s.pattern = v->get<std::string>();
    if (const J* v = find(settings, "TAG_POSITION"); v && v->is_string())
        s.tail = to_lower_ascii(trim(v->get<std::string>())) != "head";
    // One active placement is enough to show the tags in the dialog; remove_confirmed_tags takes
    // them out again where a switch is off.
    s.show_tags = placement_switch(settings, "TAG_APPLY_TO_FILENAME", true) ||
                  placement_switch(settings, "TAG_APPLY_TO_BODY_TITLE", false);

    // Text preferences: the stored text, else the environment, else the default.
    std::string sep = "_";
    // A stored empty text still counts as stored: it means no separator, and the environment is
    // not asked.
    if (const J* v = find(settings, "TITLE_SEPARATOR"); v && v->is_string()) sep = normalize_low_lines(v->get<std::string>());
    else if (auto env = get_env("TITLE_SEPARATOR")) sep = normalize_low_lines(*env);
    // The empty case must be kept out, because all_of is true for an empty range and would turn
    // "no separator" into a space.
    if (!sep.empty() && sep != "_") {
        auto u = utf8_to_u32(sep);
        // A separator made only of blanks, whatever their kind or number, becomes one plain space.
        if (std::all_of(u.begin(), u.end(), is_blank)) sep = " ";
    }
    s.separator = sep;
    std::string debug;
    if (const J* v = find(settings, "TITLE_DEBUG")) {
        if (v->is_boolean()) debug = v->get<bool>() ? "true" : "";
        else if (v->is_string()) debug = trim(v->get<std::string>());
    }
    if (debug.empty()) debug = trim(get_env("TITLE_DEBUG").value_or(""));
    s.debug = is_truthy_text(debug);
    return s;
}

// Stored names come first if they are registered, enabled and not yet taken; the other enabled
// tags follow in TAG_LIST order. With tags a, b, c, enabled a, c and stored c, x the result is c,
// a.
std::vector<std::string> initial_selection_order(const TitleConfirmSettings& s) {
    std::vector<std::string> order;
    for (const auto& raw : s.stored_order) {
        std::string tag = trim(raw);
        if (list_contains(s.tags, tag) && list_contains(s.enabled, tag) && !list_contains(order, tag)) order.push_back(tag);
    }
    for (const auto& tag : s.tags)
        if (list_contains(s.enabled, tag) && !list_contains(order, tag)) order.push_back(tag);
    return order;
}

// The result is in normalized form, which run_title_preview needs to find the same text in the
// entry again.
std::string format_tag_text(const std::vector<std::string>& tags, std::string_view pattern) {
    if (tags.empty()) return {};
    std::string p = normalize_low_lines(pattern);
    if (p.empty()) p = "{tag}";
    std::string out;
    for (const auto& tag : tags) out += replace_all(p, "{tag}", normalize_low_lines(tag));
    return normalize_low_lines(out);
}

std::string tag_box_label(std::string_view tag) {
    // The limit counts characters, not bytes, so a multi-byte character is never cut. A shortened
    // label is one character longer than the limit because of the ellipsis.
    if (utf8_length(tag) <= kTagLabelChars) return std::string(tag);
    return utf8_prefix(tag, kTagLabelChars) + "\u2026";
}

// Takes the previously inserted tag text out of the entry, keeps the rest as the base title and
// puts the new tag text in. The caller must pass the same `state` each time. With "[a]" applied,
// the entry "[a]Trip" and the new text "[a][b]", the base is "Trip" and the entry becomes
// "[a][b]Trip".
PreviewOutcome run_title_preview(std::string_view entry_text, TitlePreview& state,
                                 const std::vector<std::string>& order, const TitleConfirmSettings& s) {
    PreviewOutcome out;
    out.tag_text = format_tag_text(order, s.pattern);
    const std::string text = normalize_low_lines(entry_text);
    const std::string& last = state.last_applied;
    const std::string sep = normalize_low_lines(s.separator);
    // Nothing was inserted last time, so the whole entry is the user's title.
    if (last.empty()) {
        state.base_title = text;
    } else if (!s.tail) {
        // The form with the separator is tried first; otherwise "[a]_Trip" would leave "_Trip"
        // instead of "Trip". If neither form matches, base_title keeps its earlier value.
        if (!sep.empty() && starts_with(text, last + sep)) state.base_title = text.substr(last.size() + sep.size());
        else if (starts_with(text, last)) state.base_title = text.substr(last.size());
    } else {
        // The mirror case at the end: "Trip_[a]" has 8 bytes, less 3 for the tag and 1 for the
        // separator, which leaves "Trip".
        if (!sep.empty() && ends_with(text, sep + last))
            state.base_title = text.substr(0, text.size() - last.size() - sep.size());
        else if (ends_with(text, last)) state.base_title = text.substr(0, text.size() - last.size());
    }
    const bool show = !out.tag_text.empty() && s.show_tags;
    std::string next = state.base_title;
    if (show) {
        // Tags and title are joined without a separator, as place_tags does; the separator only
        // matters for the removal above.
        if (state.base_title.empty()) next = out.tag_text;
        else next = s.tail ? state.base_title + out.tag_text : out.tag_text + state.base_title;
    }
    out.entry_text = normalize_low_lines(next);
    // Only tags that are really in the entry can be taken back out of it later;
    // remembering hidden ones would undo every edit of the name.
    state.last_applied = show ? out.tag_text : std::string();
    return out;
}

EntryConversion convert_entry_text(std::string_view text) {
    EntryConversion c;
    for (char ch : text) {
        // Comparing single bytes is enough: the marks are ASCII, and no byte of a multi-byte UTF-8
        // character falls in that range. One hit settles the flag, so the loop stops.
        if (std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) {
            c.had_invalid = true;
            break;
        }
    }
    c.text = normalize_low_lines(translate_fs_chars(text));
    return c;
}

std::string final_confirmed_title(std::string_view recorded, std::string_view proposed) {
    std::string title = recorded.empty() ? std::string(proposed) : std::string(recorded);
    // The second pass covers low line forms that may come out of translate_fs_chars.
    title = normalize_low_lines(translate_fs_chars(normalize_low_lines(title)));
    std::u32string u = utf8_to_u32(title);
    // Applies to the ends only, so "_My.Trip. " becomes "My.Trip" and the inner dot stays.
    auto edge = [](char32_t c) { return c == U'.' || c == U'_' || is_blank(c); };
    std::size_t b = 0, e = u.size();
    while (b < e && edge(u[b])) ++b;
    while (e > b && edge(u[e - 1])) --e;
    std::string cleaned = u32_to_utf8(u.substr(b, e - b));
    // A title made only of edge characters is empty by now, so the proposed name is returned
    // exactly as it was passed in.
    return cleaned.empty() ? std::string(proposed) : cleaned;
}

std::string describe_interesting_code_points(std::string_view text) {
    std::string out;
    int n = 0;
    for (char32_t c : utf8_to_u32(text)) {
        // Plain ASCII is skipped except for the low line and the two slashes, which keeps the
        // output to the characters that matter for names.
        if (!(c > 127 || c == U'_' || c == U'\\' || c == U'/')) continue;
        // Counts described characters only: 80 are written, and the next one ends the loop.
        if (n++ >= 80) break;
        char hex[16];
        // At least four hex digits, so "_" is written as "U+005F (LOW LINE)".
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
        if (!out.empty()) out += " ";
        out += std::string(hex) + " (" + char_name(c) + ")";
    }
    return out;
}

}  // namespace ludra
