// SPDX-License-Identifier: MIT
// Standard base64 (RFC 4648 alphabet with "+" and "/").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ludra {

std::string base64_encode(std::string_view bytes);
// Strict decoding: only the standard alphabet; "=" padding optional but only
// at the end. Anything else (stray characters, a lone trailing character)
// gives none.
std::optional<std::string> base64_decode(std::string_view text);
// Number of bytes the text decodes to, without decoding (none when the
// length cannot belong to valid base64).
std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace ludra
