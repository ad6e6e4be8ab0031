// SPDX-License-Identifier: MIT
// Process entry of the Claude edition.
#pragma once

#include "claude_app/early_bootstrap.hpp"

#include <functional>

namespace ludra::claude {

// Process-start steps before main: registration, configuration values, DPI
// awareness, logging and the crash recorder.
void prepare_process();

// What runs after the early start-up (the full start-up and the main loop);
// returns the process exit status.
using AppRunner = std::function<int(EarlyBootstrapContext&)>;

// The whole program: prepare_process, bootstrap_early, then `runner`.
// A failure that escapes is recorded by the crash recorder; status 1.
int run_entry(int argc, char** argv, const AppRunner& runner);

}  // namespace ludra::claude
