// SPDX-License-Identifier: MIT
// Where web images may be fetched from: only public internet addresses. A
// conversation can name any address, and fetching one on this machine or the
// local network at save time would let a page probe or poke at them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    std::string text() const;  // "192.0.2.1", "2001:db8::1"
    bool operator==(const IpAddress&) const = default;
};

// An IPv4 or IPv6 literal (IPv6 with or without brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// False for unspecified, loopback, private (RFC 1918), shared (100.64/10),
// link-local, unique-local, site-local, multicast, reserved and broadcast
// addresses; IPv4 carried inside IPv6 (mapped, compatible, NAT64, 6to4) is
// judged as that IPv4 address.
bool is_public_address(const IpAddress& address);

using HostResolver = std::function<std::vector<IpAddress>(const std::string& host)>;

// The system resolver (getaddrinfo); empty when the name does not resolve.
std::vector<IpAddress> resolve_host(const std::string& host);

// How one fetch finds and judges its destinations. The defaults are the
// program's; tests give their own to reach servers on loopback.
struct ImageFetchRoute {
    HostResolver resolve;                              // default: resolve_host
    std::function<bool(const IpAddress&)> allowed;     // default: is_public_address
};

}  // namespace ludra
