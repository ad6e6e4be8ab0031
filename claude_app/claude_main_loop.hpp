// SPDX-License-Identifier: MIT
// The Claude edition's save pipeline configuration and its main loop.
#pragma once

#include "claude_app/bootstrap_app.hpp"
#include "core/save/vendor_spec.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ludra {
class ImportAddon;
}

namespace ludra::claude {

// Window operations supplied by the dialogs layer (they wrap spec.ui); empty runs headless.
struct DialogOps {
    std::function<void(VendorSpec&, const std::shared_ptr<LocalReceiver>&)> install;
    // The import page's archive chooser (main thread); empty without a screen.
    std::function<std::string()> pick_zip;
};

EditionInfo claude_edition();
RenderServices claude_render_services(bool have_pdf);
VendorSpec build_claude_vendor_spec(bool have_pdf, const ExtensionContext& extension);
void build_save_contexts(const ClaudeAppContext& app, const VendorSpec& spec, BridgeContext& bridge,
                         SaveContext& save);

// Runs until the tab closes (or `should_quit` answers true), then the final
// steps. Needs a running QCoreApplication on this thread. `import_addon`:
// the import routes installed when the receiver started (they get the save
// road here); without it they are installed now.
int run_main_loop(ClaudeAppContext& app, const DialogOps& dialogs, std::function<bool()> should_quit,
                  std::unique_ptr<ImportAddon> import_addon = nullptr);

}  // namespace ludra::claude
