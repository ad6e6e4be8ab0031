// SPDX-License-Identifier: MIT
// What the end-to-end tests share when they start the real program: its
// environment in a private folder, a receiver port nobody holds, and the
// files it saved.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ludra::test {

using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// A loopback port that was free a moment ago (the kernel's pick, so it never
// collides with another test's port or a connection's own port).
int free_loopback_port();

// The program's environment with everything under `root`: state in
// root/local, data in root/data, saves in root/saves, home in root/home;
// English, its own receiver port, no browser started, no setup prompt,
// images marked instead of fetched. Without `display` Qt runs offscreen;
// with one, on that X display in test mode. Tests add or override entries.
ProgramEnv program_env(const std::filesystem::path& root, const std::string& display = {});

// Regular files below `dir`, sorted; hidden names (files still being
// written) are left out.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir);

}  // namespace ludra::test
