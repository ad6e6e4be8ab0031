// SPDX-License-Identifier: MIT
// Starting other programs for the import: a sibling edition, the program
// itself for the import page, and the user's default browser.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ludra::platform {

// Starts `exe` with `args` and exactly the environment `env` ("NAME=value")
// in the folder `cwd`, detached from this process: no console window or
// terminal of its own (Linux: a session of its own, standard streams on
// /dev/null). Returns its process id; throws std::runtime_error with the
// reason when it cannot be started.
long start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Opens `url` in the user's default browser (Linux: xdg-open, or the
// command named by LUDRA_OPEN_URL_COMMAND). False when nothing could be started.
bool open_in_default_browser(const std::string& url);

}  // namespace ludra::platform
