// SPDX-License-Identifier: MIT
// Who is at the other end of a loopback connection: the peer's socket is in
// this machine's TCP table too, with its own ends swapped, and the table names
// the uid that owns it.
#include "core/platform/linux/tcp_owner_p.hpp"
#include "core/platform/platform.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace ludra::platform {
namespace detail {
namespace {

// "0100007F:D431" -> address words and port as the kernel prints them: each
// 32-bit word of the address in the machine's byte order, the port in hex.
bool parse_table_address(std::string_view field, bool v6, TableEndpoint& out) {
    auto colon = field.find(':');
    const std::size_t words = v6 ? 4 : 1;
    if (colon != words * 8 || field.size() <= colon + 1) return false;
    std::uint32_t w[4] = {};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            char c = field[i * 8 + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                     : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        w[i] = v;
    }
    int port = 0;
    for (std::size_t k = colon + 1; k < field.size(); ++k) {
        char c = field[k];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0 || port > 0xFFFF) return false;
        port = port * 16 + d;
    }
    out.v6 = v6;
    out.port = port;
    if (v6) std::memcpy(&out.v6addr, w, sizeof w);
    else std::memcpy(&out.v4, w, sizeof(std::uint32_t));
    return true;
}

bool same_endpoint(const TableEndpoint& a, const TableEndpoint& b) {
    if (a.v6 != b.v6 || a.port != b.port) return false;
    return a.v6 ? std::memcmp(&a.v6addr, &b.v6addr, sizeof a.v6addr) == 0
                : std::memcmp(&a.v4, &b.v4, sizeof a.v4) == 0;
}

}  // namespace

std::optional<TableEndpoint> table_endpoint(std::string_view ip, int port) {
    TableEndpoint e;
    std::string text(ip);
    // Addresses may come bracketed ("[::1]") from some callers.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    e.port = port;
    if (::inet_pton(AF_INET, text.c_str(), &e.v4) == 1) return e;
    if (::inet_pton(AF_INET6, text.c_str(), &e.v6addr) == 1) {
        e.v6 = true;
        return e;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> find_socket_uid(std::istream& in, const TableEndpoint& local,
                                             const TableEndpoint& remote) {
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, loc, rem, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
        TableEndpoint l, r;
        if (!parse_table_address(loc, local.v6, l) || !parse_table_address(rem, local.v6, r)) continue;
        if (!same_endpoint(l, local) || !same_endpoint(r, remote)) continue;
        try {
            std::size_t used = 0;
            unsigned long v = std::stoul(uid, &used, 10);
            if (used != uid.size()) return std::nullopt;
            return static_cast<std::uint32_t>(v);
        } catch (...) {
            return std::nullopt;  // a malformed uid field counts as unknown
        }
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

std::optional<std::uint32_t> owner_in(const char* path, const detail::TableEndpoint& peer,
                                      const detail::TableEndpoint& self) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    return detail::find_socket_uid(f, peer, self);
}

// "::ffff:127.0.0.1" -> 127.0.0.1, for a dual-stack listener.
std::optional<detail::TableEndpoint> unmapped(const detail::TableEndpoint& e) {
    if (!e.v6 || !IN6_IS_ADDR_V4MAPPED(&e.v6addr)) return std::nullopt;
    detail::TableEndpoint v4;
    v4.port = e.port;
    std::memcpy(&v4.v4, e.v6addr.s6_addr + 12, 4);
    return v4;
}

}  // namespace

bool tcp_peer_is_same_user(const TcpEndpoints& conn) {
    auto peer = detail::table_endpoint(conn.peer_ip, conn.peer_port);
    auto self = detail::table_endpoint(conn.local_ip, conn.local_port);
    if (!peer || !self || peer->v6 != self->v6) return false;
    // The peer's socket: its local end is our peer, its remote end is us.
    auto uid = owner_in(peer->v6 ? "/proc/net/tcp6" : "/proc/net/tcp", *peer, *self);
    if (!uid) {
        // An IPv4 client of a dual-stack listener sits in the IPv4 table.
        auto p4 = unmapped(*peer);
        auto s4 = unmapped(*self);
        if (p4 && s4) uid = owner_in("/proc/net/tcp", *p4, *s4);
    }
    return uid && *uid == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace ludra::platform
