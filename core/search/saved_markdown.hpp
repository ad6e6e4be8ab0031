// SPDX-License-Identifier: MIT
// Reads a saved Markdown file back into its messages. The file is written
// by the Markdown renderer: "# title", the "> Saved at:/URL:/Tags:" lines,
// then per message "---", "### n. label (time)" and the text, whose own
// headings are shifted below level 3 and whose code is fenced.
#pragma once

#include "core/search/search_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ludra::search {

struct SavedMarkdown {
    std::string title;
    std::string saved_at;  // the "Saved at:" text (for imports, the conversation's update time)
    std::string url;
    std::vector<std::string> tags;
    std::vector<IndexedMessage> messages;
};

SavedMarkdown read_saved_markdown(std::string_view text);

// The role a message head names ("Claude", "User", "ユーザー", ...); a name
// the program does not use itself is a participant of a group chat.
std::string role_from_label(std::string_view label);

// The tags of a tag string as the settings' pattern writes it
// ("[work][idea]", "#work #idea").
std::vector<std::string> split_tag_string(std::string_view tags);

}  // namespace ludra::search
