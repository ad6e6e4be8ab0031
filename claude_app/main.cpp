// SPDX-License-Identifier: MIT
// claude-ludra: wires the Claude edition together.
#include "claude_app/app_main.hpp"

int main(int argc, char** argv) { return ludra::claude::app_main(argc, argv); }
