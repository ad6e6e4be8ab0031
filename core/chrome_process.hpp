// SPDX-License-Identifier: MIT
// Chrome processes that use a given profile folder.
#pragma once

#include <filesystem>
#include <vector>

namespace ludra {

// Pids of browser processes whose command line names `profile_dir` as
// --user-data-dir. Throws when the process list cannot be read.
std::vector<long> find_chrome_pids_for_profile(const std::filesystem::path& profile_dir);
bool chrome_running_for_profile(const std::filesystem::path& profile_dir);

}  // namespace ludra
