// SPDX-License-Identifier: MIT
// Reading one archive member as a stream of inflated bytes, and reading a
// byte range of it again later without inflating it from the start.
//
// For a deflated member the stream is inflated here with zlib (raw deflate
// over the member's compressed bytes) rather than by libzip, so that it can
// leave access points behind: at a deflate block boundary about every
// kAccessSpan output bytes it keeps the compressed position (with the bit
// offset inside that byte) and the last 32 KiB of output, which is all the
// state inflate needs to resume there. A later range read seeks to the last
// access point before the range and inflates at most kAccessSpan bytes it
// does not need. Stored members are read with libzip's seek; members in any
// other method are read forward from the start.
#pragma once

#include "core/import/export_zip.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ludra::import_detail {

inline constexpr std::size_t kInflateWindow = 32768;
inline constexpr std::uint64_t kAccessSpan = 1u << 20;

struct AccessPoint {
    std::uint64_t out = 0;  // inflated offset
    std::uint64_t in = 0;   // compressed offset of the first whole byte
    int bits = 0;           // bits of the byte before `in` still to be read
    std::unique_ptr<unsigned char[]> window;  // kInflateWindow bytes of output before `out`
};

struct MemberAccess {
    std::int64_t zip_index = -1;
    std::string name;
    std::uint64_t size = 0;
    bool deflated = false;  // access points below are usable
    bool stored = false;    // no compression: libzip seeks in it
    std::vector<AccessPoint> points;
};

// Receives consecutive chunks of the inflated member; false stops the stream.
using ChunkSink = std::function<bool(const char* data, std::size_t size)>;

// Streams the member through `sink` and fills `access` (points for a deflated
// member). Throws ExportZipError when the member cannot be read or is
// damaged (bad data, wrong length or CRC); `access` then holds what was
// recorded before the damage. Returns false when the sink stopped the stream.
bool stream_member(zip* archive, const ExportEntry& entry, const ChunkSink& sink, MemberAccess& access);

// Bytes [offset, offset + length) of the inflated member. Throws ExportZipError.
std::string read_member_range(zip* archive, const MemberAccess& access, std::uint64_t offset,
                              std::uint64_t length);

}  // namespace ludra::import_detail
