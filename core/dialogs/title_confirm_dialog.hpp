// SPDX-License-Identifier: MIT
// The title confirmation before a save (TITLE_CONFIRM): shows how much was
// captured, lets the user edit the file base name and pick the registered tags
// that go into it, and answers the name, or nothing when cancelled or when the
// browser went away meanwhile.
#pragma once

#include "core/titles/title_prompt.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

struct TitleConfirmDeps {
    std::function<bool()> browser_alive;       // empty: the profile's Chrome (browser_alive)
    std::function<bool()> in_startup_silence;  // empty: the start-up quiet period
};

// (true, name) to save under `name`; (false, "") when cancelled. With
// TITLE_CONFIRM off, or when the window fails, (true, proposed name) at once.
TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request, const TitleConfirmDeps& deps = {});

// The tags of the last confirmation (kept after the dialog until the next one).
std::optional<std::string> get_last_selected_tags_formatted();
std::optional<std::vector<std::string>> get_last_selected_tags_raw();
void reset_last_selected_tags();

}  // namespace ludra
