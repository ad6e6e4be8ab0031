// SPDX-License-Identifier: MIT
#include "core/titles/titles.hpp"

#include "core/base/config_values.hpp"
#include "core/titles/datetime_format.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ludra {
namespace {

// Turns titles, project names and settings into file and folder names. Text is widened to UTF-32
// so that the rules work on whole characters, and narrowed again before a byte limit is applied. A
// base name is built by formatting date and time, removing a project the title already names,
// joining the chosen pieces and cleaning the result last; project detection goes the other way,
// from a page title back to a folder name. Settings are looked up in the given object, then the
// environment, then defaults.
std::u32string prefix_u32(std::u32string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

// Text setting: stored string trimmed if not blank, else the environment
// variable trimmed if not blank, else the default.
std::string text_setting(const SettingsMap& settings, const char* key, std::string_view fallback) {
    if (settings.is_object()) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_string()) {
            std::string v = trim(it->get<std::string>());
            if (!v.empty()) return v;
        }
    }
    // Reached as well when the stored value is blank or not a string, so a setting saved as "  "
    // still lets the environment variable count.
    if (auto env = get_env(key)) {
        std::string v = trim(*env);
        if (!v.empty()) return v;
    }
    return std::string(fallback);
}

// Reduces a JSON value to the one truth test on text. Strings need their own branch because dump()
// would wrap them in quotes; a stored 1 is tested as "1", and floats, arrays and objects as their
// JSON text.
bool switch_value(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return is_truthy_text(v.get<std::string>());
    if (v.is_number_integer()) return is_truthy_text(std::to_string(v.get<long long>()));
    return is_truthy_text(v.dump());
}

bool subfolder_switch(const SettingsMap& settings, const char* key) {
    if (settings.is_object()) {
        auto it = settings.find(key);
        // A stored value that is not null decides alone, even when it means off; the environment
        // is asked only when the key is absent or null.
        if (it != settings.end() && !it->is_null()) return switch_value(*it);
    }
    if (auto env = get_env(key)) return is_truthy_text(*env);
    return false;
}

std::string subfolder_name(const char* key, std::string_view english, std::string_view fallback,
                           std::optional<std::string_view> lang) {
    const std::u32string label = utf8_to_u32(t(key, english, lang));
    std::u32string cleaned = strip_edge_set(replace_invalid_chars(trim_u32(label)));
    if (cleaned.empty()) return std::string(fallback);
    return u32_to_utf8(cleaned);
}

// Matches `.+` of a full-match pattern: at least one character, no line feed.
bool rest_is_line(std::u32string_view rest) { return !rest.empty() && rest.find(U'\n') == std::u32string_view::npos; }

// Matches `\s*.+` at the end of a full-match pattern.
bool rest_is_spaces_then_line(std::u32string_view rest) {
    // Only white space may cross a line feed, so everything up to the last one must be blank and
    // at least one character must follow: " \n notes" passes, "a\nb" and an empty rest fail.
    const std::size_t nl = rest.rfind(U'\n');
    if (nl == std::u32string_view::npos) return !rest.empty();
    for (std::size_t i = 0; i <= nl; ++i) {
        if (!is_unicode_space(rest[i])) return false;
    }
    return nl + 1 < rest.size();
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// "NNNN-NN-NN_NNNNNN_" at the head of a name saved earlier by this program.
bool has_saved_name_head(std::u32string_view s) {
    // A d stands for one ASCII digit, any other character for itself. The length, 10 + 1 + 6 + 1 =
    // 18, is what detect_project_from_title skips as saved_head, so the two must change together.
    static constexpr std::u32string_view shape = U"dddd-dd-dd_dddddd_";
    if (s.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == U'd' ? !is_ascii_digit(s[i]) : s[i] != shape[i]) return false;
    }
    return true;
}

// Shortest project (no line feed, at least one character) starting at
// `start` that is followed by white space, one of `marks`, white space and
// one more line.
std::optional<std::u32string> lazy_project(std::u32string_view s, std::size_t start, std::u32string_view marks) {
    for (std::size_t end = start + 1; end + 3 < s.size(); ++end) {
        // Tests the character just added, so a project never runs over a line feed. In "Acme -
        // notes" the blank, mark and blank sit at 4, 5 and 6, so end 4 returns the first four
        // characters.
        if (s[end - 1] == U'\n') return std::nullopt;
        if (is_unicode_space(s[end]) && marks.find(s[end + 1]) != std::u32string_view::npos &&
            is_unicode_space(s[end + 2]) && rest_is_line(s.substr(end + 3))) {
            return std::u32string(s.substr(start, end - start));
        }
    }
    return std::nullopt;
}

std::optional<std::u32string> bracketed_project(std::u32string_view s) {
    if (s.empty() || s[0] != U'[') return std::nullopt;
    // Starting at 2 keeps the name at least one character long. A "]" with nothing after it does
    // not count, so "[Acme]" alone names no project.
    for (std::size_t end = 2; end < s.size(); ++end) {
        if (s[end - 1] == U'\n') return std::nullopt;
        if (s[end] == U']' && rest_is_spaces_then_line(s.substr(end + 1))) {
            return std::u32string(s.substr(1, end - 1));
        }
    }
    return std::nullopt;
}

std::u32string normalize_page_title(std::u32string s) {
    for (auto& c : s) {
        switch (c) {
            case U'\u2013':
            case U'\u2014':
            case U'\u2212':
            case U'\uFF0D':
            case U'\u2015':
            case U'\u30FC': c = U'-'; break;
            case U'\uFF1A': c = U':'; break;
            case U'\uFF5C': c = U'|'; break;
            default: break;
        }
    }
    return s;
}

std::size_t skip_spaces(std::u32string_view s, std::size_t i) {
    while (i < s.size() && is_unicode_space(s[i])) ++i;
    return i;
}

bool is_title_mark(char32_t c) { return c == U'-' || c == U':' || c == U'|'; }

}  // namespace

bool is_unicode_space(char32_t c) {
    // The white space of Unicode (what str.isspace() accepts).
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string trim_u32(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_unicode_space(s[b])) ++b;
    while (e > b && is_unicode_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

// Of the blanks only U+0020 counts as an edge, so callers that must drop tabs or ideographic
// spaces run trim_u32 as well.
std::u32string strip_edge_set(std::u32string_view s) {
    auto edge = [](char32_t c) { return c == U'.' || c == U'_' || c == U' '; };
    std::size_t b = 0, e = s.size();
    while (b < e && edge(s[b])) ++b;
    while (e > b && edge(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

std::u32string fold_low_lines(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c == U'\u0332') continue;
        if (c == U'\u2017' || c == U'\uFF3F' || c == U'\uFE4D' || c == U'\uFE4E' || c == U'\uFE4F') c = U'_';
        out.push_back(c);
    }
    return out;
}

// Has to run before replace_invalid_chars where marks should stay readable: "a:b" then keeps a
// full-width colon instead of becoming "a_b".
std::u32string to_full_width_marks(std::u32string_view s) {
    std::u32string out(s);
    for (auto& c : out) {
        switch (c) {
            case U'/': c = U'\uFF0F'; break;
            case U'\\': c = U'\uFF3C'; break;
            case U':': c = U'\uFF1A'; break;
            case U'*': c = U'\uFF0A'; break;
            case U'?': c = U'\uFF1F'; break;
            case U'"': c = U'\uFF02'; break;
            case U'<': c = U'\uFF1C'; break;
            case U'>': c = U'\uFF1E'; break;
            case U'|': c = U'\uFF5C'; break;
            default: break;
        }
    }
    return out;
}

std::u32string replace_invalid_chars(std::u32string_view s) {
    std::u32string out(s);
    for (auto& c : out) {
        if (is_invalid_fs_char(c)) c = U'_';
    }
    return out;
}

std::string sanitize_title(std::string_view title, std::string_view default_title) {
    std::u32string s = trim_u32(utf8_to_u32(title));
    // For a blank title the default goes through the cleaning below; for a title such as "..."
    // that cleans away to nothing it is returned as given.
    if (s.empty()) s = utf8_to_u32(default_title);
    s = strip_edge_set(replace_invalid_chars(s));
    if (s.empty()) return std::string(default_title);
    return u32_to_utf8(prefix_u32(std::move(s), kMaxTitleLength));
}

std::string fit_name_bytes(std::string_view name, std::size_t max_bytes) {
    // A name within the limit comes back untouched, even with a dot at its end; the trimming below
    // follows only a cut.
    if (name.size() <= max_bytes) return std::string(name);
    std::string cut = utf8_prefix_bytes(name, max_bytes);
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.pop_back();
    return cut;
}

std::string clean_folder_name(std::string_view name) {
    std::u32string s = strip_edge_set(trim_u32(replace_invalid_chars(utf8_to_u32(name))));
    return fit_name_bytes(u32_to_utf8(prefix_u32(std::move(s), kMaxTitleLength)), kMaxFolderNameBytes);
}

std::optional<std::string> detect_project_from_title(std::string_view page_title) {
    const std::u32string s = normalize_page_title(trim_u32(utf8_to_u32(page_title)));
    std::optional<std::u32string> project;
    constexpr std::size_t saved_head = 18;  // "NNNN-NN-NN_NNNNNN_"
    // Searching from the start of "0000-00-00_000000_Acme - notes" would take the date and time
    // into the project; starting behind the head gives "Acme".
    if (has_saved_name_head(s)) project = lazy_project(s, saved_head, U"-");
    if (!project) project = bracketed_project(s);
    if (!project) project = lazy_project(s, 0, U"-:|");
    if (!project) return std::nullopt;
    std::string cleaned = clean_folder_name(u32_to_utf8(*project));
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

TitleOptions title_options_from_settings(const SettingsMap& settings) {
    TitleOptions o;
    o.title_parts = text_setting(settings, "TITLE_PARTS", o.title_parts);
    o.date_format = text_setting(settings, "DATE_FORMAT", o.date_format);
    o.time_format = text_setting(settings, "TIME_FORMAT", o.time_format);
    // The separator bypasses text_setting because trimming would destroy it: a stored " " or "" is
    // a valid choice and wins over the environment.
    auto it = settings.is_object() ? settings.find("TITLE_SEPARATOR") : settings.end();
    if (settings.is_object() && it != settings.end() && it->is_string()) {
        o.separator = it->get<std::string>();
    } else if (auto env = get_env("TITLE_SEPARATOR")) {
        o.separator = *env;
    }
    return o;
}

std::vector<std::string> title_part_tokens(std::string_view title_parts) {
    static constexpr std::string_view words[] = {"date", "time", "title", "project"};
    std::vector<std::string> tokens;
    const std::string lower = to_lower_ascii(title_parts);
    std::size_t i = 0;
    while (i < lower.size()) {
        bool matched = false;
        for (std::string_view w : words) {
            // Words are found whatever stands between them, so "datetime" gives date and time.
            // substr clamps at the end of the text, so a short rest simply fails to match.
            if (std::string_view(lower).substr(i, w.size()) == w) {
                if (std::find(tokens.begin(), tokens.end(), w) == tokens.end()) tokens.emplace_back(w);
                i += w.size();
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    return tokens;
}

std::string effective_separator(std::string_view separator) {
    std::u32string s = fold_low_lines(to_full_width_marks(utf8_to_u32(separator)));
    if (s.empty()) return {};
    // A run of blanks of any kind shrinks to one space, while an empty separator has already been
    // let through and joins the pieces directly.
    if (s != U"_" && std::all_of(s.begin(), s.end(), is_unicode_space)) return " ";
    return u32_to_utf8(prefix_u32(std::move(s), 16));
}

std::string strip_project_prefix(std::string_view title, std::string_view project) {
    const std::u32string p = utf8_to_u32(project);
    std::u32string s = utf8_to_u32(title);
    if (p.empty()) return trim(title);
    // "[project]" with white space around, then an optional mark and white space.
    {
        std::size_t i = skip_spaces(s, 0);
        // The length test comes before the look at the closing bracket, so a title that ends with
        // the project name is not read past its end. "[Acme] - notes" loses bracket, blanks and
        // mark, leaving "notes".
        if (i < s.size() && s[i] == U'[' && s.compare(i + 1, p.size(), p) == 0 && i + 1 + p.size() < s.size() &&
            s[i + 1 + p.size()] == U']') {
            i = skip_spaces(s, i + p.size() + 2);
            if (i < s.size() && is_title_mark(s[i])) i = skip_spaces(s, i + 1);
            s.erase(0, i);
        }
    }
    // "project", white space, a mark, white space.
    if (s.compare(0, p.size(), p) == 0) {
        std::size_t i = skip_spaces(s, p.size());
        if (i < s.size() && is_title_mark(s[i])) s.erase(0, skip_spaces(s, i + 1));
    }
    return u32_to_utf8(trim_u32(s));
}

std::string build_basename(std::string_view title, const std::optional<std::string>& project,
                           const TitleOptions& options, const std::tm& now) {
    // A date or time format that yields no value falls back to a built-in one; if that fails too,
    // the piece is empty and the loop below skips it.
    std::string date_piece = format_datetime(options.date_format, now)
                                 .value_or(format_datetime("%Y-%m-%d", now).value_or(""));
    std::string time_piece = format_datetime(options.time_format, now)
                                 .value_or(format_datetime("%H%M%S", now).value_or(""));
    // Done before joining, so that a time format such as "%H:%M" keeps a full-width colon instead
    // of getting "_" in the final cleaning.
    date_piece = u32_to_utf8(to_full_width_marks(utf8_to_u32(date_piece)));
    time_piece = u32_to_utf8(to_full_width_marks(utf8_to_u32(time_piece)));

    const std::string separator = effective_separator(options.separator);
    const bool has_project = project && !project->empty();
    const std::string effective_title = has_project ? strip_project_prefix(title, *project) : std::string(title);

    std::vector<std::string> pieces;
    for (const auto& token : title_part_tokens(options.title_parts)) {
        std::string value;
        if (token == "date") value = date_piece;
        else if (token == "time") value = time_piece;
        else if (token == "title") value = effective_title;
        else if (token == "project" && has_project) value = *project;
        // An empty piece would leave two separators in a row; without a project,
        // "date,project,title" joins just date and title.
        if (!value.empty()) pieces.push_back(std::move(value));
    }
    // Happens when TITLE_PARTS holds no known word, or only words with empty values, such as
    // "project" without a project. The title goes in whole here, not the stripped one.
    if (pieces.empty()) pieces = {date_piece, time_piece, std::string(title)};

    std::u32string joined = utf8_to_u32(join(pieces, separator));
    joined = strip_edge_set(replace_invalid_chars(fold_low_lines(joined)));
    // The byte limit is the tighter one: 100 Japanese characters of 3 bytes pass the 240 character
    // limit, then shrink to 66, which is 198 bytes.
    return fit_name_bytes(u32_to_utf8(prefix_u32(std::move(joined), kMaxBasenameLength)), kMaxBasenameBytes);
}

std::string build_basename(std::string_view title, const std::optional<std::string>& project) {
    return build_basename(title, project, title_options_from_settings(load_settings()), local_now());
}

std::string basename_from_confirmed_name(std::string_view name) {
    // Marks turn full-width first, so only the remaining forbidden characters become "_". No date,
    // project or separator is added, since the confirmed name is already the whole name.
    std::u32string s = to_full_width_marks(fold_low_lines(utf8_to_u32(name)));
    s = strip_edge_set(replace_invalid_chars(s));
    return fit_name_bytes(u32_to_utf8(prefix_u32(std::move(s), kMaxBasenameLength)), kMaxBasenameBytes);
}

bool use_temporary_chat_subfolder(const SettingsMap& s) { return subfolder_switch(s, "USE_TEMPORARY_CHAT_SUBFOLDER"); }
bool use_group_chat_subfolder(const SettingsMap& s) { return subfolder_switch(s, "USE_GROUP_CHAT_SUBFOLDER"); }
bool use_code_chat_subfolder(const SettingsMap& s) { return subfolder_switch(s, "USE_CODE_CHAT_SUBFOLDER"); }
// The forms without an argument load the settings on each call; pass one loaded object to test
// several switches against the same state.
bool use_temporary_chat_subfolder() { return use_temporary_chat_subfolder(load_settings()); }
bool use_group_chat_subfolder() { return use_group_chat_subfolder(load_settings()); }
bool use_code_chat_subfolder() { return use_code_chat_subfolder(load_settings()); }

std::string temporary_chat_subfolder_name(std::optional<std::string_view> lang) {
    return subfolder_name("title.temporary_chat", "Secret Mode", "一時チャット", lang);
}
std::string group_chat_subfolder_name(std::optional<std::string_view> lang) {
    return subfolder_name("title.group_chat", "Group Chat", "グループチャット", lang);
}
std::string code_chat_subfolder_name(std::optional<std::string_view> lang) {
    return subfolder_name("title.code_chat", "Code", "コード", lang);
}

}  // namespace ludra
