// SPDX-License-Identifier: MIT
// Time as the save road sees it: the wall clock (file names, display times),
// a monotonic clock (timeouts) and sleeping. Tests hand the pipeline a clock
// of their own, so waits and dates need no real time.
#pragma once

#include <chrono>
#include <string>

namespace ludra {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const;
    // Seconds on a clock that never goes back.
    virtual double monotonic_seconds() const;
    virtual void sleep_for(double seconds) const;

    // wall_now() in the local time zone, formatted with strftime's `fmt`.
    std::string format_local(const char* fmt) const;
};

// The real clocks of the machine.
const Clock& system_clock();

}  // namespace ludra
