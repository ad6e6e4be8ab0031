// SPDX-License-Identifier: MIT
// What the title confirmation is asked and what it answers.
#pragma once

#include <optional>
#include <string>

namespace ludra {

struct TitlePromptRequest {
    std::string proposed_name;
    std::optional<int> message_count;
    std::optional<int> captured_images;
    std::optional<int> total_images;
};

struct TitlePromptResult {
    bool accepted = false;
    std::string new_name;
};

}  // namespace ludra
