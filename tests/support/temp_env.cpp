// SPDX-License-Identifier: MIT
#include "tests/support/temp_env.hpp"

#include "core/base/tool_config.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ludra::test {

// Gives a test its own folders and environment variables and puts things back at the end of the
// scope. ScopedEnv remembers the old value, or that there was none, and restores exactly that.
// TempAppEnv builds on it and on TempDir: it creates the folders, then points the program's
// settings at them. The environment belongs to the whole process, so scopes for the same variable
// must end in reverse order.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("ludra_test_" + std::to_string(rd()));
        std::error_code ec;
        // Returns false when the folder already exists, so a name in use is skipped and another
        // random one is tried.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the test run.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempAppEnv::TempAppEnv() {
    std::filesystem::create_directories(app_dir());
    std::filesystem::create_directories(local_app_data());
    register_tool(claude_tool_config());
    set_app_dir_override(app_dir());
    envs_.push_back(new ScopedEnv("Claude_Ludra_DATA_DIR", data_dir().string()));
    envs_.push_back(new ScopedEnv("LOCALAPPDATA", local_app_data().string()));
    envs_.push_back(new ScopedEnv("APPDATA", std::nullopt));
}

TempAppEnv::~TempAppEnv() {
    // Undone newest first. The folder itself goes last, because dir_ is destroyed after this body.
    for (auto it = envs_.rbegin(); it != envs_.rend(); ++it) delete *it;
    set_app_dir_override({});
}

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace ludra::test
