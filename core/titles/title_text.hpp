// SPDX-License-Identifier: MIT
// The text rules of the title confirmation, apart from its window: which tags
// it offers and ticks, how the picked tags are written into the edited name,
// what typing does to the name, and the name it finally answers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

using SettingsMap = nlohmann::ordered_json;

inline constexpr std::size_t kMaxTagBoxes = 50;
inline constexpr std::size_t kTagLabelChars = 14;

// Look-alike low lines ("‗", "＿", "﹍", "﹎", "﹏" and any character whose
// Unicode name holds LOW LINE or UNDERSCORE) become "_"; the combining low
// line is removed.
std::string normalize_low_lines(std::string_view text);

struct TitleConfirmSettings {
    std::vector<std::string> tags;      // TAG_LIST, trimmed, no empties
    std::vector<std::string> enabled;   // ticked at opening
    std::vector<std::string> stored_order;  // SELECTION_ORDER
    std::string pattern = "{tag}";
    bool tail = true;
    bool show_tags = true;  // file-name or body-title option on
    std::string separator = "_";  // for joining (blank-only: one space)
    bool debug = false;
};
TitleConfirmSettings read_title_confirm_settings(const SettingsMap& settings);

// SELECTION_ORDER's enabled tags first, then the other enabled tags in list order.
std::vector<std::string> initial_selection_order(const TitleConfirmSettings& s);

// The pattern written once per tag with "{tag}" replaced, joined with nothing.
std::string format_tag_text(const std::vector<std::string>& tags, std::string_view pattern);

// A tag shortened for its check box: 14 characters and "…" when longer.
std::string tag_box_label(std::string_view tag);

// What one preview does to the entry.
struct TitlePreview {
    std::string base_title;    // the name without the tags
    std::string last_applied;  // the tag text the entry holds
};
struct PreviewOutcome {
    std::string entry_text;  // the entry's new text
    std::string tag_text;    // the picked tags, formatted
};
PreviewOutcome run_title_preview(std::string_view entry_text, TitlePreview& state,
                                 const std::vector<std::string>& order, const TitleConfirmSettings& s);

// Typing: file-system marks as full-width forms, low lines folded.
struct EntryConversion {
    std::string text;
    bool had_invalid = false;
};
EntryConversion convert_entry_text(std::string_view text);

// The answered name: low lines folded, marks full-width, ".", "_" and blanks
// stripped from both ends; the proposed name when nothing is left.
std::string final_confirmed_title(std::string_view recorded, std::string_view proposed);

// Diagnostic form of a text: code points above 127 and "_", "\", "/" as
// U+XXXX (NAME), at most 80 of them.
std::string describe_interesting_code_points(std::string_view text);

}  // namespace ludra
