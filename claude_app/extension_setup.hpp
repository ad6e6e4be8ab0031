// SPDX-License-Identifier: MIT
// The companion extension: where it ships, whether the Chrome profile has it,
// external mode, the setup guide and the "not ready" box.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ludra::claude {

struct ExtensionContext {
    std::filesystem::path user_data_dir;
    std::string profile_dir;
    std::string web_store_id;  // empty in this edition
};

std::optional<std::filesystem::path> default_local_extension_dir();
std::optional<std::filesystem::path> resolve_local_extension_dir();
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx);
// (enabled, reason)
std::pair<bool, std::string> resolve_external_extension_mode(const std::optional<std::filesystem::path>& local_dir,
                                                             const ExtensionContext& ctx);
void show_extension_setup_guide_if_needed(const ExtensionContext& ctx);
void show_bridge_extension_disabled_dialog();

}  // namespace ludra::claude
