// SPDX-License-Identifier: MIT
#include "core/base/base64.hpp"

#include <array>
#include <cstdint>

namespace ludra {
namespace {

// Turns bytes into base64 text and back. Encoding packs three bytes into four characters of this
// alphabet, and the decoding table is built from the same string, so the two directions cannot
// drift apart. Decoding and the size calculation share strip_padding and so accept the same
// lengths, but only decoding looks at the characters themselves.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks bytes outside the alphabet, which also makes "=" in the middle of a text fail.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_table();

std::string_view strip_padding(std::string_view text, bool& ok) {
    ok = true;
    std::size_t pad = 0;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++pad;
    }
    if (pad > 2) ok = false;
    // With padding the whole must come in groups of four.
    if (pad > 0 && (text.size() + pad) % 4 != 0) ok = false;
    // One leftover character carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) ok = false;
    return text;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Unsigned bytes are needed: a negative char would spread its sign bits over the neighbouring
    // groups.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" becomes 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = p[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    bool ok = false;
    text = strip_padding(text, ok);
    if (!ok) return std::nullopt;
    // "TWE=" leaves three characters: 0 full groups plus 3 - 1 = 2 bytes.
    return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

std::optional<std::string> base64_decode(std::string_view text) {
    bool ok = false;
    text = strip_padding(text, ok);
    if (!ok) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const int v = kDecode[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        // Old bits shifted out at the top were already written, so unsigned overflow does no harm.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace ludra
