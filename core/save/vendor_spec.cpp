// SPDX-License-Identifier: MIT
#include "core/save/vendor_spec.hpp"

#include <chrono>

namespace ludra {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

}  // namespace ludra
