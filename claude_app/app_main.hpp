// SPDX-License-Identifier: MIT
#pragma once

namespace ludra::claude {
// The program: early start-up, then the full start-up and the main loop.
int app_main(int argc, char** argv);
}  // namespace ludra::claude
