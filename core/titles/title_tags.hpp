// SPDX-License-Identifier: MIT
// The user's tags in saved names: the tag string, its placement in the base
// name and the body title, and its removal after a hand-confirmed name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

using SettingsMap = nlohmann::ordered_json;

// Registered tags of TAG_LIST (a list, or a text split at line breaks and commas).
std::vector<std::string> registered_tags(const SettingsMap& settings);
// Enabled tags in the order the string writes them (selection order first).
std::vector<std::string> ordered_enabled_tags(const SettingsMap& settings);
// The tag string from TAG_LIST, TAG_ENABLED, SELECTION_ORDER and TAG_PATTERN;
// none when no tag is enabled or anything goes wrong.
std::optional<std::string> build_tag_string(const SettingsMap& settings);

struct TagPlacement {
    bool tail = false;                // TAG_POSITION "tail" (anything but "head")
    bool apply_to_filename = true;    // TAG_APPLY_TO_FILENAME
    bool apply_to_body_title = false; // TAG_APPLY_TO_BODY_TITLE
};
TagPlacement tag_placement_from_settings(const SettingsMap& settings);

struct TaggedNames {
    std::string basename;
    std::string body_title;
};
// The normal save: the tag string before or after the base name and/or the
// body title, as the switches say. Nothing is put in between. In the base
// name the tag string's file-system marks are written as full-width forms and
// control characters as "_", so a tag can never leave the output folder.
TaggedNames place_tags(std::string_view basename, std::string_view body_title,
                       const std::optional<std::string>& tag_string, const TagPlacement& placement);

struct ConfirmedNames {
    std::string basename;                   // with the tag string removed when it must not be there
    std::optional<std::string> clean_title; // the confirmed name without the tag string (either switch off)
    std::optional<std::string> body_title;  // the title for the files when the body-title switch is off
};
// After the confirmation dialog returned `confirmed_name` holding `tag_string`:
// `basename` is the base name made from the confirmed name.
ConfirmedNames remove_confirmed_tags(std::string_view confirmed_name, std::string_view basename,
                                     std::string_view tag_string, const TagPlacement& placement);

}  // namespace ludra
