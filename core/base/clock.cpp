// SPDX-License-Identifier: MIT
#include "core/base/clock.hpp"

#include "core/platform/platform.hpp"

#include <ctime>
#include <thread>

namespace ludra {

// Supplies real time and sleeping through virtual methods; format_local builds on wall_now, so a
// derived clock that overrides it changes the formatted text too.
std::chrono::system_clock::time_point Clock::wall_now() const { return std::chrono::system_clock::now(); }

double Clock::monotonic_seconds() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Clock::sleep_for(double seconds) const {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string Clock::format_local(const char* fmt) const {
    const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(wall_now()));
    char buf[128];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

const Clock& system_clock() {
    static const Clock clock;
    return clock;
}

}  // namespace ludra
