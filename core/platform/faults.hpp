// SPDX-License-Identifier: MIT
// What the program can still do when it fails: stack traces, readable type
// names, and handlers for the fatal signals that leave a report behind.
#pragma once

#include <string>

namespace ludra::platform {

// "Stack (most recent call first):" and one line per frame of the calling
// thread; a short note where the platform cannot walk the stack.
std::string current_stack_trace();

// The readable form of a compiler's type name (typeid(...).name()); the name
// itself when it cannot be demangled.
std::string demangle(const char* name);

// Installs handlers for the fatal signals (segmentation fault, bus error,
// arithmetic fault, illegal instruction, abort). On one, the handler writes
// "Fatal signal <name>" and the stack to the descriptor `fault_fd()` returns
// (when not negative), once to a new owner-only file
// `<crash_dir>/crash_<local time>.log`, then lets the signal end the process.
// `fault_fd` must be safe to call from a signal handler.
void install_fatal_signal_handlers(const std::string& crash_dir, int (*fault_fd)());

// Closes a descriptor returned by open_for_writing (negative: nothing).
void close_file(int fd);

}  // namespace ludra::platform
