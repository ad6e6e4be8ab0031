// SPDX-License-Identifier: MIT
// Looking for pieces in rendered text.
#pragma once

#include <cstddef>
#include <string>

namespace ludra::test {

inline bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// How often `needle` occurs in `hay`, overlaps counted.
inline std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace ludra::test
