// SPDX-License-Identifier: MIT
// The Claude edition's save pipeline configuration and its main loop.
#pragma once

#include "claude_app/bootstrap_app.hpp"
#include "core/save/vendor_spec.hpp"

#include <functional>

namespace ludra::claude {

// Window operations supplied by the dialogs layer; empty members run headless.
struct DialogOps {
    std::function<void(VendorSpec&, BridgeContext&, SaveContext&)> install;
};

VendorSpec build_claude_vendor_spec(bool have_pdf);
void build_save_contexts(const ClaudeAppContext& app, const VendorSpec& spec, BridgeContext& bridge,
                         SaveContext& save);

// Runs until the tab closes (or `should_quit` answers true), then the final
// steps. Needs a running QCoreApplication on this thread.
int run_main_loop(ClaudeAppContext& app, const DialogOps& dialogs, std::function<bool()> should_quit);

}  // namespace ludra::claude
