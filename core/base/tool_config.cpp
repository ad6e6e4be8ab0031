// SPDX-License-Identifier: MIT
#include "core/base/tool_config.hpp"

#include "core/base/fs_util.hpp"

#include "core/platform/platform.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace ludra {
namespace {
// Keeps one process-wide tool identity behind a mutex and derives the program's folders from it.
// register_tool merges values in, and the public readers lock the same mutex and return copies, so
// callers never hold a reference into the shared data. state_dir joins the platform's data folder
// with the registered id, so registration has to come first if the folder is to bear that id. The
// folder override lives in the same struct but is independent of registration: resetting the
// registration leaves it in place.
struct Registry {
    std::mutex mutex;
    std::optional<ToolConfig> config;
    std::filesystem::path app_dir_override;
};
// A function-local static is built on first use, thread-safely, so calls made during static
// initialisation find it ready.
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

void register_tool(const ToolConfig& cfg) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // After this line config is set even when `cfg` is all empty, so a set config alone does not
    // prove a registration; readers test tool_id too.
    if (!r.config) r.config = ToolConfig{};
    if (!cfg.tool_id.empty()) r.config->tool_id = cfg.tool_id;
    if (!cfg.app_url.empty()) r.config->app_url = cfg.app_url;
    if (!cfg.default_title.empty()) r.config->default_title = cfg.default_title;
    // Port 0 means "not given": a merge can replace a port but cannot set it back to 0.
    if (cfg.default_port) r.config->default_port = cfg.default_port;
    if (!cfg.package_name.empty()) r.config->package_name = cfg.package_name;
}

std::string tool_id() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.config || r.config->tool_id.empty()) throw std::runtime_error("no tool registered");
    return r.config->tool_id;
}

ToolConfig tool_config() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.config.value_or(ToolConfig{});
}

bool tool_registered() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.config && !r.config->tool_id.empty();
}

void reset_tool_registration_for_tests() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.config.reset();
}

ToolConfig claude_tool_config() {
    return ToolConfig{"Claude_Ludra", "https://claude.ai/", "Claude_Conversation", 32113, "claude_ludra"};
}

std::filesystem::path app_dir() {
    {
        // The inner scope drops the lock before the platform lookup and the logging below.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.app_dir_override.empty()) return r.app_dir_override;
    }
    try {
        auto exe = platform::executable_path();
        if (!exe.empty()) return exe.parent_path();
    } catch (...) {
        log_swallowed_exception("Ignored failure in app_dir");
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

void set_app_dir_override(const std::filesystem::path& dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.app_dir_override = dir;
}

std::filesystem::path user_home_dir() { return platform::home_dir(); }

std::filesystem::path local_app_data_dir() { return platform::local_app_data_dir(); }

std::filesystem::path state_dir() {
    auto base = local_app_data_dir();
    // Both calls take the non-recursive mutex themselves, so this function must not hold it here.
    std::string id = tool_registered() ? tool_id() : "Ludra";
    auto dir = base / id;
    // Holds the token, the bridge file and the instance lock: this user's only.
    create_private_dir(dir);
    return dir;
}

}  // namespace ludra
