// SPDX-License-Identifier: MIT
// Test fixtures: a temporary folder that is the data folder, the state folder
// (LOCALAPPDATA) and the app folder, and scoped environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ludra::test {

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh temporary folder, removed at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points the data folder (Claude_Ludra_DATA_DIR), LOCALAPPDATA and app_dir()
// into a temporary folder and registers the Claude tool identity.
class TempAppEnv {
public:
    TempAppEnv();
    ~TempAppEnv();
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path local_app_data() const { return dir_.path() / "local"; }
    std::filesystem::path app_dir() const { return dir_.path() / "app"; }

private:
    TempDir dir_;
    std::vector<ScopedEnv*> envs_;
};

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace ludra::test
