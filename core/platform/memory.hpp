// SPDX-License-Identifier: MIT
// Hints to the memory manager for large buffers.
#pragma once

#include <cstddef>

namespace ludra::platform {

// Asks for large pages on the 2 MiB aligned part of [begin, begin + length)
// that has not been touched yet (a freshly reserved body buffer). Nothing
// happens where the platform has no such hint or the range is too small.
void advise_large_pages(void* begin, std::size_t length);

}  // namespace ludra::platform
