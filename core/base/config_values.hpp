// SPDX-License-Identifier: MIT
// Values taken once from the environment the process was started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ludra {

struct ConfigValues {
    std::filesystem::path save_directory;          // default save directory
    std::optional<std::string> chrome_user_data_dir;
    std::optional<std::string> chrome_profile;
    std::optional<std::string> custom_ua;
};

// Computed at first call and fixed afterwards.
const ConfigValues& config_values();
// Tests: compute afresh at the next call.
void reset_config_values_for_tests();
// The default save directory derived from app_dir() (no environment).
std::filesystem::path default_save_directory();
// APP_URL: the registered app_url, "" when none.
std::string app_url();
// Characters not allowed in file and folder names.
bool is_invalid_fs_char(char32_t c);

}  // namespace ludra
