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
// The extension found in the program's own profile or in any profile of the
// user's everyday Chrome or Chromium (their Flatpak and Snap homes included).
bool profile_has_installed_bridge_extension(const ExtensionContext& ctx);
// One profile folder ("…/Default"): loaded unpacked from the shipped folder or
// one like it, or installed from the store under `web_store_id`.
bool profile_folder_has_bridge_extension(const std::filesystem::path& profile, const std::string& web_store_id);
// (enabled, reason)
std::pair<bool, std::string> resolve_external_extension_mode(const std::optional<std::filesystem::path>& local_dir,
                                                             const ExtensionContext& ctx);
void show_extension_setup_guide_if_needed(const ExtensionContext& ctx);
void show_bridge_extension_disabled_dialog();

}  // namespace ludra::claude
