// SPDX-License-Identifier: MIT
#include "claude_app/entry.hpp"

#include "claude_app/claude_identity.hpp"
#include "core/base/config_values.hpp"
#include "core/base/crash_recorder.hpp"
#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "core/base/text_util.hpp"

namespace ludra::claude {

// Takes the process from launch to exit status: preparation comes first, then the cleaned
// arguments go through the early start-up, whose context is handed to the runner. All of it runs
// inside one try block, so an exception from any step is recorded and becomes status 1.
void prepare_process() {
    register_claude_edition();
    platform::set_app_user_model_id(kAppUserModelId);
    config_values();  // fixed from the launch environment, before the settings mirror
    if (!env_truthy("LUDRA_DISABLE_DPI_AWARENESS")) platform::enable_dpi_awareness();
    init_logging();
    install_crash_handler();
}

int run_entry(int argc, char** argv, const AppRunner& runner) {
    try {
        prepare_process();
        auto args = parse_argv(argc, argv);
        auto ctx = bootstrap_early(args);
        // An empty context means the process has to end here, which counts as success.
        if (!ctx) return 0;
        return runner ? runner(*ctx) : 0;
    } catch (...) {
        record_crash(std::current_exception());
        return 1;
    }
}

}  // namespace ludra::claude
