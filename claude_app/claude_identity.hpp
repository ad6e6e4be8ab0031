// SPDX-License-Identifier: MIT
// The Claude edition's identity and its predicates on service addresses.
#pragma once

#include <string_view>

namespace ludra::claude {

inline constexpr const char* kAppUserModelId = "Claude_Ludra.Application.1.0";
inline constexpr const char* kSingleInstanceName = "Global\\Claude_Ludra_SingleInstance";
inline constexpr const char* kServiceHost = "claude.ai";

// Registers the edition's tool values and translation table.
void register_claude_edition();

bool is_restorable_chat_url(std::string_view url);
bool is_claude_family_url(std::string_view url);
bool is_temporary_chat_url(std::string_view url);

}  // namespace ludra::claude
