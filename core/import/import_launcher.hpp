// SPDX-License-Identifier: MIT
// "claude-ludra --import [ARCHIVE.zip]": opens the import page of the running
// program in the default browser, starting the program for the import when
// none runs. A launcher only: it never takes the single-instance lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

struct ImportLauncherRequest {
    std::string tool_id;                 // "Claude_Ludra"
    std::filesystem::path program;       // the executable to start
    std::filesystem::path archive;       // empty: none
};

// Returns the process exit code; failures are told to the user.
int run_import_launcher(const ImportLauncherRequest& request);

// Whether `args` (without the program name) ask for the launcher, and the
// archive they name.
bool parse_import_arguments(const std::vector<std::string>& args, std::filesystem::path& archive);

// The archive named by one argument: a path as it is, or a local file://
// address decoded into its path.
std::filesystem::path archive_from_argument(std::string_view arg);

}  // namespace ludra
