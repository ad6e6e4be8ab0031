// SPDX-License-Identifier: MIT
// Edition identity registered once at start, read by the vendor-neutral core.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace ludra {

struct ToolConfig {
    std::string tool_id;        // "Claude_Ludra"
    std::string app_url;        // service origin, ends with "/"
    std::string default_title;  // "Claude_Conversation"
    int default_port = 0;       // 32113
    std::string package_name;   // "claude_ludra"
};

// Merges the non-empty fields of `cfg` into the process-wide registration.
void register_tool(const ToolConfig& cfg);
// Throws std::runtime_error when nothing is registered.
std::string tool_id();
ToolConfig tool_config();
bool tool_registered();
// Test helper: forget the registration.
void reset_tool_registration_for_tests();

// The Claude edition's values.
ToolConfig claude_tool_config();
inline constexpr const char* kClaudeVersion = "1.0.0";

// Folder holding the running executable (current folder when unknown).
std::filesystem::path app_dir();
// Overrides app_dir() (tests, benchmarks); empty path restores the real one.
void set_app_dir_override(const std::filesystem::path& dir);

// Per-user local application-data folder: LOCALAPPDATA; on Linux, when that
// is unset, XDG_DATA_HOME or ~/.local/share; else the home folder.
std::filesystem::path local_app_data_dir();
// Per-user state folder: <local app data>/<tool id>, created on demand.
std::filesystem::path state_dir();
std::filesystem::path user_home_dir();

}  // namespace ludra
