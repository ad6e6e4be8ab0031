// SPDX-License-Identifier: MIT
// Full start-up of the Claude edition: bridge state, extension checks,
// external mode and last-URL tracking, handed to the main loop.
#pragma once

#include "claude_app/early_bootstrap.hpp"
#include "claude_app/extension_setup.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/save/vendor_spec.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ludra::claude {

struct ClaudeAppRuntime {
    std::string last_url_cache;
    std::optional<int> chrome_width, chrome_height, chrome_x, chrome_y;
};

struct LastUrlOps {
    std::function<void(const std::string&)> persist_last_url;
    std::function<void()> clear_last_url;
    std::function<void(const std::string&)> sync_last_url_from_page;
};
LastUrlOps make_last_url_ops(std::shared_ptr<ClaudeAppRuntime> runtime);

struct ClaudeAppContext {
    std::shared_ptr<ClaudeAppRuntime> runtime;
    std::shared_ptr<LocalReceiver> receiver;
    std::unique_ptr<ExtensionBridgeState> bridge_state;
    std::unique_ptr<RuntimeFlags> bridge_runtime;
    std::optional<std::filesystem::path> local_extension_dir;
    bool external_extension_mode = false;
    std::string external_extension_mode_reason;
    ExtensionContext extension;
    LastUrlOps last_url;
    bool have_pdf = false;
};

// Steps after bootstrap_early: nothing when `early` is empty.
std::optional<ClaudeAppContext> bootstrap_app(std::optional<EarlyBootstrapContext> early, bool have_pdf);

}  // namespace ludra::claude
