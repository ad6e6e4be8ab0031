// SPDX-License-Identifier: MIT
// A clock the test moves: sleeping advances it at once, so a 25 s timeout
// of the save road takes no real time.
#pragma once

#include "core/base/clock.hpp"

#include <atomic>
#include <chrono>

namespace ludra::test {

class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::from_time_t(1735787045))
        : wall_start_(start) {}
    std::chrono::system_clock::time_point wall_now() const override {
        return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(elapsed_.load()));
    }
    double monotonic_seconds() const override { return 1000.0 + elapsed_.load(); }
    void sleep_for(double seconds) const override {
        ++sleeps_;
        advance(seconds);
    }
    void advance(double seconds) const {
        double cur = elapsed_.load();
        while (!elapsed_.compare_exchange_weak(cur, cur + seconds)) {
        }
    }
    int sleeps() const { return sleeps_.load(); }

private:
    std::chrono::system_clock::time_point wall_start_;
    mutable std::atomic<double> elapsed_{0.0};
    mutable std::atomic<int> sleeps_{0};
};

}  // namespace ludra::test
