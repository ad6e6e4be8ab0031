// SPDX-License-Identifier: MIT
// Crash recorder: unhandled C++ exceptions (terminate handler) and fatal
// signals leave crash_<time>.log and a trace in fault_latest.log.
#pragma once

#include <exception>
#include <string>

namespace ludra {

// Installs std::set_terminate and handlers for SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE and SIGILL. Idempotent.
void install_crash_handler();
// Records a failure that escaped main (the entry calls this directly).
void record_crash(std::exception_ptr ep);
// Stack trace of the calling thread as text.
std::string current_stack_trace();

}  // namespace ludra
