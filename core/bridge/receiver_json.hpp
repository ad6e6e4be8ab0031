// SPDX-License-Identifier: MIT
// Fast, strict parsing of posted JSON bodies (up to 16 MiB) into nlohmann::json.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ludra {

// Bytes a body buffer should have spare beyond its size: parsing then needs
// no copy of the text.
inline constexpr std::size_t kJsonBodyPadding = 64;

// The parsed document, or null when the text is not UTF-8 JSON, begins with a
// byte-order mark or nests arrays and objects deeper than `max_depth`.
// Duplicate keys: the last one wins. `text` is borrowed as the parser's
// buffer (it may grow by the padding and is restored before returning).
std::shared_ptr<nlohmann::json> parse_json_body(std::string& text, int max_depth);

// Deepest nesting of arrays/objects in `text` (strings skipped); stops counting
// once `limit` is passed and answers limit + 1.
int json_nesting_depth(std::string_view text, int limit);

}  // namespace ludra
