// SPDX-License-Identifier: MIT
#include "core/titles/title_tags.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ludra {
namespace {

// The pointer leads into `settings` and holds only while that map lives unchanged. A stored null
// is returned as a value, not as a missing key.
const nlohmann::ordered_json* find_key(const SettingsMap& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

// A number becomes its JSON text, so a tag entered as 2024 is "2024". Other types give an empty
// text, which registered_tags drops.
std::string item_text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return trim(v.get<std::string>());
    if (v.is_number()) return v.dump();
    return {};
}

// A switch counts as on unless it is false, 0 or a text among no/off/0/false.
bool placement_switch(const SettingsMap& settings, const char* key) {
    const auto* v = find_key(settings, key);
    if (!v) return true;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        // Trimmed and lowered first, so " Off " also switches off.
        const std::string s = to_lower_ascii(trim(v->get<std::string>()));
        return !(s == "no" || s == "off" || s == "0" || s == "false");
    }
    return true;
}

// Works on whole code points rather than bytes. The full-width step comes first, so
// replace_invalid_chars only meets what that step left over.
std::string file_safe(std::string_view text) {
    return u32_to_utf8(replace_invalid_chars(to_full_width_marks(utf8_to_u32(text))));
}

}  // namespace

std::vector<std::string> registered_tags(const SettingsMap& settings) {
    std::vector<std::string> tags;
    const auto* list = find_key(settings, "TAG_LIST");
    if (!list) return tags;
    if (list->is_array()) {
        for (const auto& item : *list) {
            std::string s = item_text(item);
            if (!s.empty()) tags.push_back(std::move(s));
        }
    } else if (list->is_string()) {
        // "\r\n" is replaced before the lone "\r", so a Windows line end becomes one break. With
        // the commas turned too, "a, b\r\nc" gives a, b and c.
        std::string text = replace_all(replace_all(list->get<std::string>(), "\r\n", "\n"), "\r", "\n");
        text = replace_all(std::move(text), ",", "\n");
        for (auto& piece : split(text, '\n')) {
            std::string s = trim(piece);
            if (!s.empty()) tags.push_back(std::move(s));
        }
    }
    return tags;
}

// Filters the registered tags by TAG_ENABLED, then sorts them by SELECTION_ORDER. Names are taken
// from TAG_LIST alone, so an unregistered name in either of the other settings has no effect.
std::vector<std::string> ordered_enabled_tags(const SettingsMap& settings) {
    const std::vector<std::string> tags = registered_tags(settings);
    std::vector<std::string> enabled;
    const auto* en = find_key(settings, "TAG_ENABLED");
    if (en && en->is_array()) {
        std::vector<std::string> names;
        for (const auto& item : *en) names.push_back(item_text(item));
        for (const auto& tag : tags) {
            if (list_contains(names, tag)) enabled.push_back(tag);
        }
    } else if (en && en->is_object()) {
        for (const auto& tag : tags) {
            auto it = en->find(tag);
            // In a map only an explicit false disables a tag: with tags a and b, {"a": false}
            // leaves b enabled.
            if (it == en->end() || !(it->is_boolean() && !it->get<bool>())) enabled.push_back(tag);
        }
    } else {
        enabled = tags;
    }
    if (enabled.empty()) return enabled;

    const auto* order = find_key(settings, "SELECTION_ORDER");
    if (!order || !order->is_array() || order->empty()) return enabled;
    std::vector<std::string> ordered;
    for (const auto& item : *order) {
        std::string name = item_text(item);
        // Names that are no longer enabled, and repeats, are passed over. With a, b, c enabled and
        // the order c, x, c, a this yields c, a.
        if (!name.empty() && list_contains(enabled, name) && !list_contains(ordered, name)) ordered.push_back(std::move(name));
    }
    // Enabled tags the stored order does not mention follow in TAG_LIST order, so b comes last in
    // that example and no tag is lost.
    for (const auto& tag : enabled) {
        if (!list_contains(ordered, tag)) ordered.push_back(tag);
    }
    return ordered;
}

// An exception is logged and becomes none, which place_tags treats as "no tags", so the names
// simply stay untagged.
std::optional<std::string> build_tag_string(const SettingsMap& settings) {
    try {
        const std::vector<std::string> tags = ordered_enabled_tags(settings);
        if (tags.empty()) return std::nullopt;
        std::string pattern;
        if (const auto* p = find_key(settings, "TAG_PATTERN"); p && p->is_string()) pattern = p->get<std::string>();
        // A pattern without the placeholder would repeat the same text for each tag and name none
        // of them, so the plain tag is used instead.
        if (pattern.empty() || pattern.find("{tag}") == std::string::npos) pattern = "{tag}";
        std::string out;
        // The pattern is applied to each tag and the pieces are joined directly: "[{tag}]" with a
        // and b gives "[a][b]".
        for (const auto& tag : tags) out += replace_all(pattern, "{tag}", tag);
        if (out.empty()) return std::nullopt;
        return out;
    } catch (...) {
        log_swallowed_exception_once("titles.build_tag_string", "tag string building failed");
        return std::nullopt;
    }
}

TagPlacement tag_placement_from_settings(const SettingsMap& settings) {
    TagPlacement p;
    const auto* pos = find_key(settings, "TAG_POSITION");
    std::string position = "head";
    if (pos && pos->is_string()) position = to_lower_ascii(trim(pos->get<std::string>()));
    // Compared after trimming and lowering, so " Head " is still the head. A missing or non-text
    // value keeps "head" from above.
    p.tail = position != "head";
    p.apply_to_filename = placement_switch(settings, "TAG_APPLY_TO_FILENAME");
    p.apply_to_body_title = placement_switch(settings, "TAG_APPLY_TO_BODY_TITLE");
    return p;
}

TaggedNames place_tags(std::string_view basename, std::string_view body_title,
                       const std::optional<std::string>& tag_string, const TagPlacement& placement) {
    TaggedNames out{std::string(basename), std::string(body_title)};
    if (!tag_string || tag_string->empty()) return out;
    auto attach = [&](const std::string& name, const std::string& tags) {
        return placement.tail ? name + tags : tags + name;
    };
    // Only the base name takes the file-safe form; the body title below gets the tag string
    // unchanged.
    if (placement.apply_to_filename) out.basename = attach(out.basename, file_safe(*tag_string));
    if (placement.apply_to_body_title) out.body_title = attach(out.body_title, *tag_string);
    return out;
}

ConfirmedNames remove_confirmed_tags(std::string_view confirmed_name, std::string_view basename,
                                     std::string_view tag_string, const TagPlacement& placement) {
    ConfirmedNames out;
    out.basename = std::string(basename);
    auto remove_tags = [&](std::string_view name) -> std::optional<std::string> {
        // An empty text matches the start and end of every name, so without this test an untagged
        // base name would count as stripped and have its edges trimmed below.
        if (tag_string.empty()) return std::nullopt;
        // Only the side where the placement puts tags is tested, so similar text at the other end
        // stays part of the title: "[a]Trip" loses "[a]" at the head, "Trip[a]" does not.
        if (!placement.tail && starts_with(name, tag_string)) return std::string(name.substr(tag_string.size()));
        if (placement.tail && ends_with(name, tag_string)) {
            return std::string(name.substr(0, name.size() - tag_string.size()));
        }
        return std::nullopt;
    };
    if (!placement.apply_to_filename || !placement.apply_to_body_title) {
        // If the tag string was edited away in the dialog nothing matches, and the confirmed name
        // is taken whole.
        out.clean_title = remove_tags(confirmed_name).value_or(std::string(confirmed_name));
    }
    if (!placement.apply_to_filename) {
        if (auto stripped = remove_tags(basename)) {
            std::string cleaned = u32_to_utf8(strip_edge_set(utf8_to_u32(*stripped)));
            // A name made of nothing but tags would end up empty, so then the base name keeps
            // them.
            if (!cleaned.empty()) out.basename = std::move(cleaned);
        }
    }
    // clean_title is filled here, since the same switch being off already satisfied the first
    // condition. With both switches on, both optionals stay empty.
    if (!placement.apply_to_body_title) out.body_title = out.clean_title;
    return out;
}

}  // namespace ludra
