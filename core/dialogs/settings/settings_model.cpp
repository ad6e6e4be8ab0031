// SPDX-License-Identifier: MIT
#include "core/dialogs/settings/settings_model.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"
#include "core/titles/title_tags.hpp"
#include "core/titles/titles.hpp"

#include <algorithm>
#include <cmath>

namespace ludra {
namespace {

using J = SettingsMap;

// Turns stored settings into comparable values, tracks what the user changed, and works out what
// gets saved. Free functions read loosely typed JSON into flags, texts, lists and formats;
// SettingsModel builds on them. align_environment records the environment and must run before
// restore_environment can put it back. Edits then arrive through stage or the public working
// copies, and forget_building and take_close_baseline mark the point from which edits count. The
// collect functions merge staged and working values in different orders of precedence, one for
// writing and one for comparing. The order of the ids here must match the four slots of
// SettingsModel::formats, which are read by index.
const char* const kFormatIds[] = {"html", "txt", "md", "pdf"};

// Strings are returned bare because dump() would wrap them in JSON quotes. Null becomes an empty
// text; other values take their JSON spelling, so 20 gives "20" and true gives "true".
std::string item_text(const J& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// The pointer refers into `map`, so it holds only while that map lives and is not changed. A key
// stored as null is found; callers that treat null as missing test for it themselves.
const J* find(const J& map, const std::string& key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Pieces of a text cut at any of `seps`.
std::vector<std::string> split_any(const std::string& text, std::string_view seps) {
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
    // The two callers filter them out afterwards.
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (seps.find(c) != std::string_view::npos) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Starting from J::array() makes an empty list come out as [] and not as null, which would compare
// as different.
J string_array(const std::vector<std::string>& v) {
    J a = J::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Switches compared as flags even when no entry in bool_vars exists for them. Both
// collect_baseline and has_unsaved_changes rely on this list, so a switch that can be staged as
// "1" or 1 belongs here.
const std::vector<std::string>& switch_keys_always() {
    static const std::vector<std::string> keys = {"TITLE_CONFIRM", "USE_TEMPORARY_CHAT_SUBFOLDER",
                                                  "USE_PROJECT_SUBFOLDER", "USE_GROUP_CHAT_SUBFOLDER",
                                                  "USE_CODE_CHAT_SUBFOLDER", "UPDATE_CHECK_ENABLED",
                                                  "USE_LUDRA_LOG_SUBFOLDER", "BODY_INCLUDE_TIMESTAMP",
                                                  "BODY_INCLUDE_URL", "BODY_INCLUDE_TAGS", "BODY_INCLUDE_MESSAGE_TIME",
                                                  "CRASH_BUFFER_ENABLED"};
    return keys;
}

}  // namespace

bool str_bool(const J& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() == 1;
    if (v.is_string()) {
        const std::string s = to_lower_ascii(trim(v.get<std::string>()));
        return s == "1" || s == "true";
    }
    return false;
}

// Lenient reading used for comparing and for stored switches. Any non-zero number is true, and so
// is a text that is not one of the known "off" words: "maybe" gives true, while "" and " Off "
// give false. A non-empty list or object counts as true.
bool norm_flag(const J& v) {
    try {
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number()) return v.get<double>() != 0.0;
        if (v.is_string()) {
            const std::string s = to_lower_ascii(trim(v.get<std::string>()));
            if (s == "true" || s == "on" || s == "1" || s == "yes") return true;
            if (s.empty() || s == "false" || s == "0" || s == "off" || s == "no") return false;
            return true;
        }
        if (v.is_null()) return false;
        return !v.empty();
    } catch (...) {
        return false;  // the normaliser's fallback for an unreadable value
    }
}

std::string norm_text(const J& v) {
    try {
        return trim(item_text(v));
    } catch (...) {
        return {};  // compared as empty
    }
}

// The result is built by walking kFormatIds, not the input, which fixes the order and removes
// duplicates and unknown names. For "pdf, HTML,html" the pieces are "pdf", "", "html", "html", and
// the result is html, pdf.
std::vector<std::string> norm_output_formats(const J& v) {
    std::vector<std::string> items;
    if (v.is_string()) {
        items = split_any(v.get<std::string>(), " ,\t\r\n");
    } else if (v.is_array()) {
        for (const auto& item : v) items.push_back(item_text(item));
    }
    for (auto& s : items) s = to_lower_ascii(trim(s));
    std::vector<std::string> out;
    for (const char* id : kFormatIds)
        if (list_contains(items, id)) out.emplace_back(id);
    return out;
}

// Blanks do not cut here, so a tag may contain spaces: "my tag, b" gives "my tag" and "b". List
// items are not cut at commas, and duplicates stay.
std::vector<std::string> norm_text_list(const J& v) {
    std::vector<std::string> items;
    if (v.is_string()) {
        items = split_any(v.get<std::string>(), "\r\n,");
    } else if (v.is_array()) {
        for (const auto& item : v) items.push_back(item_text(item));
    }
    std::vector<std::string> out;
    for (auto& s : items) {
        std::string t = trim(s);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// trim only decides whether the pattern is blank. Spaces around a real pattern are part of it and
// are returned untouched.
std::optional<std::string> norm_tag_pattern(const J& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    if (trim(s).empty()) return std::nullopt;
    return s;
}

// Flags are handled before item_text, which would spell them "true" and "false". That applies only
// to the value itself: a flag inside a list still goes through item_text.
std::string env_text_of(const J& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : v) parts.push_back(item_text(item));
        return join(parts, ",");
    }
    return item_text(v);
}

// Used by align_environment, so it decides which variables are both set on opening and put back on
// Cancel. The three subfolder switches join only when the configuration includes them; otherwise
// their variables are left alone by both steps.
std::vector<std::string> restored_env_names(const DialogConfig& config) {
    std::vector<std::string> names = {"LUDRA_TTK_THEME", "LANGUAGE",         "OUTPUT_FORMAT",  "OUTPUT_FORMATS",
                                      "SAVE_DIRECTORY",  "TITLE_PARTS",      "TITLE_SEPARATOR", "DATE_FORMAT",
                                      "TIME_FORMAT",     "DATE_SEPARATOR",   "TIME_SEPARATOR",  "BODY_INCLUDE_TIMESTAMP",
                                      "BODY_INCLUDE_URL", "BODY_INCLUDE_TAGS", "TITLE_CONFIRM",
                                      "BODY_INCLUDE_MESSAGE_TIME"};
    if (config.include_project_subfolder) names.emplace_back("USE_PROJECT_SUBFOLDER");
    if (config.include_group_chat_subfolder) names.emplace_back("USE_GROUP_CHAT_SUBFOLDER");
    if (config.include_code_chat_subfolder) names.emplace_back("USE_CODE_CHAT_SUBFOLDER");
    return names;
}

// Fills both optional flags, so the value_or fallbacks in the collect functions matter only for a
// draft that did not come from here.
TagDraft tag_draft_from_settings(const J& stored, const std::vector<std::string>& title_parts) {
    TagDraft d;
    if (const J* v = find(stored, "TAG_LIST")) d.list = norm_text_list(*v);
    // The meaning the saves take: without a stored choice every tag is on.
    d.enabled = enabled_tags_setting(stored);
    if (const J* v = find(stored, "TAG_PATTERN"); v && v->is_string()) d.pattern = v->get<std::string>();
    // An unknown position such as "middle" leaves the tail in place.
    d.position = "tail";
    if (const J* v = find(stored, "TAG_POSITION"); v && v->is_string()) {
        const std::string p = to_lower_ascii(trim(v->get<std::string>()));
        if (p == "head" || p == "tail") d.position = p;
    }
    const J* fn = find(stored, "TAG_APPLY_TO_FILENAME");
    // Missing and null both take the default, true here and false for the body title. An empty
    // text counts as stored and reads as false.
    d.apply_to_filename = fn && !fn->is_null() ? norm_flag(*fn) : true;
    const J* bt = find(stored, "TAG_APPLY_TO_BODY_TITLE");
    d.apply_to_body_title = bt && !bt->is_null() ? norm_flag(*bt) : false;
    // Title parts come first, then the enabled tags in their stored order, then enabled tags the
    // stored order lacks. With parts date, title, a stored order "b,old,title" and enabled a, b,
    // the result is date, title, b, a: "old" is not enabled and is dropped.
    d.selection_order = title_parts;
    if (const J* v = find(stored, "SELECTION_ORDER")) {
        for (const auto& item : norm_text_list(*v))
            if (list_contains(d.enabled, item) && !list_contains(d.selection_order, item)) d.selection_order.push_back(item);
    }
    for (const auto& tag : d.enabled)
        if (!list_contains(d.selection_order, tag)) d.selection_order.push_back(tag);
    return d;
}

// Looks up each part's first position, then sorts by position to recover the order the user chose.
// Parts absent from the format are left out of the order.
FormatParts parse_format_parts(std::string_view format, bool time) {
    struct Found {
        std::size_t pos;
        std::size_t len;
        std::string token;
    };
    std::vector<Found> found;
    const std::string f(format);
    // npos is the largest size_t, so `p < best` both picks the earliest token and ignores one that
    // was not found. The length is fixed at 2 because each token is a percent sign and one letter.
    auto first = [&](std::initializer_list<const char*> tokens, const char* as) {
        std::size_t best = std::string::npos;
        for (const char* tok : tokens) {
            std::size_t p = f.find(tok);
            if (p < best) best = p;
        }
        if (best != std::string::npos) found.push_back({best, 2, as});
    };
    if (time) {
        first({"%H", "%I"}, "%H");
        first({"%M"}, "%M");
        first({"%S"}, "%S");
    } else {
        first({"%Y"}, "%Y");
        first({"%m"}, "%m");
        first({"%d"}, "%d");
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pos < b.pos; });
    FormatParts parts;
    for (const auto& x : found) parts.order.push_back(x.token);
    // Only the gap between the first two parts is read. In "%Y-%m-%d" they stand at 0 and 3, so
    // the text from 2 with length 3 - 0 - 2 = 1 gives "-". In "%H%M%S" the gap has length 0, and
    // with a single part the separator stays empty.
    if (found.size() >= 2 && found[1].pos >= found[0].pos + found[0].len)
        parts.separator = f.substr(found[0].pos + found[0].len, found[1].pos - found[0].pos - found[0].len);
    return parts;
}

// The inverse of parse_format_parts for formats with one uniform separator: order "%Y", "%m" with
// "-" gives "%Y-%m". The default ignores parts.separator.
std::string build_format(const FormatParts& parts, bool time) {
    if (parts.order.empty()) return time ? "%H%M%S" : "%Y_%m_%d";
    return join(parts.order, parts.separator);
}

std::string build_title_preview(const PreviewInput& in, const std::tm& now) {
    TitleOptions options;
    std::vector<std::string> parts = in.ticked_parts;
    // With nothing ticked the preview uses the four standard parts, so it still shows a name.
    if (parts.empty()) parts = {"date", "time", "project", "title"};
    options.title_parts = join(parts, ",");
    options.separator = in.separator;
    options.date_format = in.date_format.empty() ? "%Y_%m_%d" : in.date_format;
    options.time_format = in.time_format.empty() ? "%H%M%S" : in.time_format;
    // An empty sample is passed as no project at all, not as a project with an empty name.
    std::optional<std::string> project;
    if (!in.project_sample.empty()) project = in.project_sample;
    std::string name = build_basename(in.title_sample, project, options, now);
    if (in.tags.empty() || !in.tags_shown) return name;
    // A small settings map is made up from the ticked tags alone. The same list serves as known,
    // enabled and ordered tags, so the preview does not depend on what is stored. A pattern
    // without "{tag}" is replaced whole, as collect_values_to_write does: "[x]" becomes "{tag}".
    J tags = string_array(in.tags);
    J s = {{"TAG_LIST", tags}, {"TAG_ENABLED", tags}, {"SELECTION_ORDER", tags},
           {"TAG_PATTERN", in.pattern.find("{tag}") == std::string::npos ? std::string("{tag}") : in.pattern}};
    TagPlacement placement;
    placement.tail = in.tail;
    placement.apply_to_filename = true;
    placement.apply_to_body_title = false;
    // The body title is passed empty because only the file name is shown.
    return place_tags(name, "", build_tag_string(s), placement).basename;
}

SettingsMap pdf_settings_from(const J& stored) {
    J out = J::object();
    // The fallback covers a missing or null key only; a stored empty text is kept as it is. A
    // stored number becomes text, so 20 gives "20".
    auto text = [&](const char* key, const char* fallback) {
        const J* v = find(stored, key);
        std::string s = v && !v->is_null() ? item_text(*v) : std::string(fallback);
        return s;
    };
    out["HTML_STYLE"] = to_lower_ascii(trim(text("HTML_STYLE", "modern")));
    out["HTML_FONT_FAMILY"] = text("HTML_FONT_FAMILY", "");
    // Builds one folder key per format, for example "html" gives HTML_SAVE_DIRECTORY.
    for (const char* f : kFormatIds) {
        const std::string up = to_upper_ascii(f);
        out[up + "_SAVE_DIRECTORY"] = text((up + "_SAVE_DIRECTORY").c_str(), "");
    }
    for (const char* f : kFormatIds) {
        const std::string key = "USE_" + to_upper_ascii(f) + "_SUBFOLDER";
        const J* v = find(stored, key);
        // A missing subfolder switch means on. These values are real flags, unlike PDF_LANDSCAPE
        // below, which is kept as the text "1" or "0" and is off when missing.
        out[key] = v && !v->is_null() ? norm_flag(*v) : true;
    }
    out["PDF_PAGE_SIZE"] = text("PDF_PAGE_SIZE", "A4");
    const J* land = find(stored, "PDF_LANDSCAPE");
    out["PDF_LANDSCAPE"] = land && norm_flag(*land) ? "1" : "0";
    out["PDF_MARGIN_MM"] = text("PDF_MARGIN_MM", "20.0");
    out["PDF_BODY_FONT_SIZE"] = text("PDF_BODY_FONT_SIZE", "10");
    out["PDF_TITLE_FONT_SIZE"] = text("PDF_TITLE_FONT_SIZE", "14");
    out["PDF_HEADER_FONT_SIZE"] = text("PDF_HEADER_FONT_SIZE", "11");
    out["PDF_LINE_SPACING_MM"] = text("PDF_LINE_SPACING_MM", "5.0");
    out["PDF_TTF_PATH"] = text("PDF_TTF_PATH", "");
    return out;
}

// --- SettingsModel --------------------------------------------------------------------------

SettingsModel::SettingsModel(DialogConfig config, J persisted)
    : config_(std::move(config)), persisted_(persisted.is_object() ? std::move(persisted) : J::object()) {
    // Only "en" selects English, whatever its case or surrounding blanks; another text such as
    // "fr" gives "ja". A missing or non-text value keeps the member's own default.
    if (const J* v = find(persisted_, "LANGUAGE"); v && v->is_string()) {
        std::string code = to_lower_ascii(trim(v->get<std::string>()));
        lang_val = code == "en" ? "en" : "ja";
    }
}

// Must run before anything is staged and only once per opening: a second call clears the snapshot
// and records the already changed variables, so Cancel could no longer bring back the earlier
// ones.
void SettingsModel::align_environment() {
    env_snapshot_.clear();
    for (const std::string& name : restored_env_names(config_)) {
        // Cancel puts back what the environment held before the window opened.
        const std::optional<std::string> before = get_env(name);
        env_snapshot_[name] = before;
        // Without a usable stored value the variable is written back as it was, or unset if it did
        // not exist.
        std::optional<std::string> value = before;
        const J* stored = find(persisted_, name);
        if (stored && !stored->is_null()) {
            // The separator goes through the same normaliser as in stage, so the variable has one
            // form whichever of the two wrote it.
            value = name == "TITLE_SEPARATOR" ? normalize_title_separator(item_text(*stored)) : env_text_of(*stored);
            // An empty stored folder means "the default folder", which the
            // variable of the same name names: it stays.
            if (name == "SAVE_DIRECTORY" && trim(*value).empty() && before) value = before;
        }
        // Each variable has its own try block, so one that fails is logged and the rest are still
        // aligned.
        try {
            if (value) set_env(name, *value);
            else unset_env(name);
        } catch (...) {
            log_swallowed_exception("Settings window could not align an environment variable", {{"name", name}});
        }
    }
}

// A snapshot entry without a value means the variable did not exist, so it is unset and not set to
// an empty text. The snapshot itself is kept.
void SettingsModel::restore_environment() const {
    for (const auto& [name, value] : env_snapshot_) {
        try {
            if (value) set_env(name, *value);
            else unset_env(name);
        } catch (...) {
            log_swallowed_exception("Settings window could not restore an environment variable", {{"name", name}});
        }
    }
    // The language override lives apart from the environment and has to be put back too. Without a
    // recorded LANGUAGE it is cleared.
    auto it = env_snapshot_.find("LANGUAGE");
    if (it != env_snapshot_.end() && it->second) set_lang_override(*it->second);
    else set_lang_override(std::nullopt);
}

// Records the value first and mirrors it into the environment afterwards, so a failed set_env is
// logged but does not lose the edit. Staging a key again replaces its earlier value.
void SettingsModel::stage(const std::string& key, J value, bool update_env, bool convert_format_list) {
    if (key == "TITLE_SEPARATOR") value = normalize_title_separator(item_text(value));
    // Turns ["html", "md"] into the text "html,md". collect_values_to_write later puts the list
    // back from the check boxes.
    if (convert_format_list && key == "OUTPUT_FORMAT" && value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value) {
            std::string s = trim(item_text(item));
            if (!s.empty()) items.push_back(s);
        }
        value = join(items, ",");
    }
    staged_[key] = value;
    dirty_ = true;
    if (!update_env) return;
    try {
        set_env(key, env_text_of(value));
    } catch (...) {
        log_swallowed_exception("Settings window could not mirror a staged value", {{"key", key}});
    }
}

// Removes the entry only: dirty_ and the variable that stage wrote keep their state.
void SettingsModel::unstage(const std::string& key) {
    if (staged_.contains(key)) staged_.erase(key);
}

// Returns a copy. A value staged as null comes back as a null value, which differs from nullopt
// for a key that was not staged.
std::optional<J> SettingsModel::staged_value(const std::string& key) const {
    if (const J* v = find(staged_, key)) return *v;
    return std::nullopt;
}

// Contents of the working copies and the environment stay; only the marks and staged entries that
// would count as edits go.
void SettingsModel::forget_building() {
    dirty_ = false;
    staged_ = J::object();
    tag_draft.dirty = false;
}

// Replaces in place, so a key keeps its first position and appears once when bool_vars is filled
// through this method.
void SettingsModel::set_bool_var(const std::string& key, bool on) {
    for (auto& [k, v] : bool_vars)
        if (k == key) {
            v = on;
            return;
        }
    bool_vars.emplace_back(key, on);
}

// nullopt tells an unknown key from a switch that is off. collect_baseline uses that as a test for
// presence, so it must not be reduced to a plain bool.
std::optional<bool> SettingsModel::bool_var(const std::string& key) const {
    for (const auto& [k, v] : bool_vars)
        if (k == key) return v;
    return std::nullopt;
}

// Later layers overwrite earlier ones: working copies, output details, changed tags, then the
// staged values, which win except for the format list.
J SettingsModel::collect_values_to_write() const {
    J out = J::object();
    // The staged values are copied again near the end, where they take precedence. This first pass
    // settles their place in the output, since an ordered map keeps a key where it was first
    // inserted.
    for (auto it = staged_.begin(); it != staged_.end(); ++it) out[it.key()] = it.value();
    const std::string lang = to_lower_ascii(trim(lang_val));
    out["LANGUAGE"] = lang.empty() ? "ja" : lang;
    if (save_directory) out["SAVE_DIRECTORY"] = trim(*save_directory);
    std::optional<J> format_list;
    if (formats) {
        J list = J::array();
        for (std::size_t i = 0; i < 4; ++i)
            if ((*formats)[i]) list.push_back(kFormatIds[i]);
        // With no format ticked, the check boxes contribute nothing, and no empty list is written
        // from them.
        if (!list.empty()) {
            out["OUTPUT_FORMAT"] = list;
            format_list = list;
        }
    }
    for (const auto& [key, on] : bool_vars) out[key] = on;
    for (const auto& [key, text] : text_vars) out[key] = trim(text);
    for (auto it = pdf_settings.begin(); it != pdf_settings.end(); ++it) out[it.key()] = it.value();
    // Untouched tags are left out of the result altogether. A blank pattern adds no TAG_PATTERN
    // even when the other tag values are written.
    if (tag_draft.dirty) {
        try {
            out["TAG_LIST"] = string_array(tag_draft.list);
            out["TAG_ENABLED"] = string_array(tag_draft.enabled);
            if (!trim(tag_draft.pattern).empty())
                out["TAG_PATTERN"] =
                    tag_draft.pattern.find("{tag}") == std::string::npos ? std::string("{tag}") : tag_draft.pattern;
            out["TAG_POSITION"] = tag_draft.position.empty() ? std::string("tail") : tag_draft.position;
            out["TAG_APPLY_TO_FILENAME"] = tag_draft.apply_to_filename.value_or(true);
            out["TAG_APPLY_TO_BODY_TITLE"] =
                tag_draft.apply_to_body_title.value_or(config_.tag_apply_to_body_title_default);
            out["SELECTION_ORDER"] = string_array(tag_draft.selection_order);
        } catch (const std::exception& e) {
            log_warning("Error collecting tag settings", {{"error", e.what()}});
        }
    }
    for (auto it = staged_.begin(); it != staged_.end(); ++it) out[it.key()] = it.value();
    // The formats are staged as text for the environment; the file keeps the
    // list the schema asks for (the same formats, from the check boxes).
    if (format_list) out["OUTPUT_FORMAT"] = *format_list;
    return out;
}

// Here the working copies win and staged values only fill in missing keys, the reverse of
// collect_values_to_write. Tags are included whether changed or not, and an empty format selection
// appears as [], so that clearing every box shows up as a difference.
J SettingsModel::collect_current_state() const {
    J out = J::object();
    const std::string lang = to_lower_ascii(trim(lang_val));
    out["LANGUAGE"] = lang.empty() ? "ja" : lang;
    if (save_directory) out["SAVE_DIRECTORY"] = trim(*save_directory);
    if (formats) {
        std::vector<std::string> ticked;
        for (std::size_t i = 0; i < 4; ++i)
            if ((*formats)[i]) ticked.emplace_back(kFormatIds[i]);
        out["OUTPUT_FORMAT"] = string_array(ticked);
    }
    for (const auto& [key, on] : bool_vars) out[key] = on;
    for (const auto& [key, text] : text_vars) out[key] = trim(text);
    for (auto it = pdf_settings.begin(); it != pdf_settings.end(); ++it) out[it.key()] = it.value();
    for (auto it = staged_.begin(); it != staged_.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    out["TAG_LIST"] = string_array(tag_draft.list);
    out["TAG_ENABLED"] = string_array(tag_draft.enabled);
    out["SELECTION_ORDER"] = string_array(tag_draft.selection_order);
    // A blank pattern becomes null, the same form collect_baseline gives a missing one.
    auto pattern = norm_tag_pattern(J(tag_draft.pattern));
    out["TAG_PATTERN"] = pattern ? J(*pattern) : J();
    out["TAG_POSITION"] = tag_draft.position.empty() ? std::string("tail") : to_lower_ascii(tag_draft.position);
    out["TAG_APPLY_TO_FILENAME"] = tag_draft.apply_to_filename.value_or(true);
    out["TAG_APPLY_TO_BODY_TITLE"] = tag_draft.apply_to_body_title.value_or(config_.tag_apply_to_body_title_default);
    return out;
}

// Brings stored values into the forms collect_current_state produces, so that a mere difference in
// spelling is not taken for an edit: a stored "HTML, md" compares equal to ["html", "md"].
J SettingsModel::collect_baseline(const std::vector<std::string>& keys) const {
    J out = J::object();
    for (const std::string& key : keys) {
        const J* v = find(persisted_, key);
        const J value = v ? *v : J();
        if (key == "LANGUAGE") {
            std::string lang = to_lower_ascii(trim(item_text(value)));
            out[key] = lang.empty() ? "ja" : lang;
        } else if (key == "SAVE_DIRECTORY") {
            out[key] = norm_text(value);
        } else if (key == "OUTPUT_FORMAT") {
            // The older key is read only when OUTPUT_FORMAT is missing or null; an empty but
            // present value does not fall back to it.
            const J* older = find(persisted_, "OUTPUT_FORMATS");
            out[key] = string_array(norm_output_formats(v && !v->is_null() ? value : older ? *older : J()));
        } else if (key == "TAG_ENABLED") {
            out[key] = string_array(enabled_tags_setting(persisted_));
        } else if (key == "SELECTION_ORDER" || key == "TAG_LIST") {
            out[key] = string_array(norm_text_list(value));
        } else if (key == "TAG_PATTERN") {
            auto p = norm_tag_pattern(value);
            out[key] = p ? J(*p) : J();
        } else if (key == "TAG_POSITION") {
            std::string p = to_lower_ascii(trim(item_text(value)));
            out[key] = p.empty() ? "tail" : p;
        } else if (list_contains(switch_keys_always(), key) || bool_var(key)) {
            out[key] = norm_flag(value);
        } else if (std::any_of(text_vars.begin(), text_vars.end(), [&](const auto& kv) { return kv.first == key; })) {
            out[key] = norm_text(value);
        } else {
            // Other keys are compared in their stored form, without normalising.
            out[key] = value;
        }
    }
    return out;
}

// Whatever is staged or held in the working copies at this moment becomes the reference, so it no
// longer counts as a change. Call it once the widgets have filled the model.
void SettingsModel::take_close_baseline() { close_baseline_ = collect_current_state(); }

// Compares values and not the dirty mark, so an edit that was undone by hand does not count.
bool SettingsModel::has_unsaved_changes() const {
    try {
        const J current = collect_current_state();
        for (auto it = current.begin(); it != current.end(); ++it) {
            J base;
            // A key first staged after the baseline was taken is absent from it and is measured
            // against the stored settings. Before take_close_baseline has run, that holds for
            // every key.
            if (const J* b = find(close_baseline_, it.key())) base = *b;
            else base = collect_baseline({it.key()})[it.key()];
            // Staged switches compare as flags, whatever form they were staged in.
            if (list_contains(switch_keys_always(), it.key())) {
                if (norm_flag(base) != norm_flag(it.value())) return true;
            } else if (base != it.value()) {
                return true;
            }
        }
        return false;
    } catch (...) {
        // If the comparison fails, the coarse marks decide. They may report a change where the
        // values are equal again, because dirty_ is not cleared by undoing an edit.
        return dirty_ || !staged_.empty() || tag_draft.dirty;
    }
}

}  // namespace ludra
