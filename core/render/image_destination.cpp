// SPDX-License-Identifier: MIT
#include "core/render/image_destination.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace ludra {

// Turns host text and names into IpAddress values and decides which of those lie on the public
// internet. Addresses are held in network byte order, so the range tests can read the leading
// octets directly. is_public_address sends plain IPv4, and IPv4 carried inside IPv6, through the
// one table in public_v4, and tests other IPv6 addresses by prefix. Parsing and resolving do no
// judging, so a caller has to pass their results on to is_public_address itself.
std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
    return buf;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    std::string s(text);
    // inet_pton does not accept brackets, so the URL form "[::1]" is cut to "::1" first.
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

namespace {

bool public_v4(const std::uint8_t* b) {
    const std::uint8_t a = b[0], c = b[1];
    if (a == 0) return false;                          // "this network", unspecified
    if (a == 10) return false;                         // private
    // The mask keeps the top two bits of the second octet: 100.127 gives 64 and is refused,
    // 100.128 gives 128 and passes.
    if (a == 100 && (c & 0xC0) == 64) return false;    // shared address space (carrier NAT)
    if (a == 127) return false;                        // loopback
    if (a == 169 && c == 254) return false;            // link-local
    // 172.31 is refused because 31 & 0xF0 is 16; 172.32 gives 32 and passes.
    if (a == 172 && (c & 0xF0) == 16) return false;    // private
    if (a == 192 && c == 0 && b[2] == 0) return false; // protocol assignments
    if (a == 192 && c == 168) return false;            // private
    if (a == 198 && (c & 0xFE) == 18) return false;    // benchmarking
    if (a >= 224) return false;                        // multicast, reserved, broadcast
    return true;
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
    return std::all_of(b, b + n, [](std::uint8_t v) { return v == 0; });
}

}  // namespace

bool is_public_address(const IpAddress& address) {
    const std::uint8_t* b = address.bytes.data();
    if (!address.v6) return public_v4(b);
    // ::/96 holds the unspecified and loopback addresses and the old
    // IPv4-compatible form: nothing public.
    if (all_zero(b, 12)) return false;
    // ::ffff:a.b.c.d (IPv4-mapped) and 64:ff9b::a.b.c.d (NAT64) reach that IPv4 address.
    if (all_zero(b, 10) && b[10] == 0xFF && b[11] == 0xFF) return public_v4(b + 12);
    static const std::uint8_t nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, 12) == 0) return public_v4(b + 12);
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(b + 2);  // 6to4
    if (b[0] == 0xFF) return false;                             // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;    // site-local (deprecated)
    if ((b[0] & 0xFE) == 0xFC) return false;                    // unique-local
    if (b[0] == 0x01 && b[1] == 0x00 && all_zero(b + 2, 6)) return false;  // discard-only 100::/64
    return true;
}

std::vector<IpAddress> resolve_host(const std::string& host) {
    std::vector<IpAddress> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type getaddrinfo can list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        IpAddress a;
        if (p->ai_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        // Keeps the resolver's order. Equality covers v6 and all 16 bytes, so the unused tail of
        // an IPv4 address must stay zero for duplicates to match.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace ludra
