// SPDX-License-Identifier: MIT
// Finding the owner of a loopback connection's other end in the kernel's TCP
// tables: the table parser on captured lines, and the live lookup.
#include "core/platform/linux/tcp_owner_p.hpp"
#include "core/platform/platform.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace ludra::platform {
namespace {

// Lines in the kernel's own layout (little-endian machine).
constexpr const char* kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:7D71 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 82526 1\n"
    "   1: 0100007F:D431 0100007F:7D71 01 00000000:00000000 00:00000000 00000000 65534        0 9999 1\n"
    "   2: 0100007F:7D71 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 9998 1\n"
    "   3: 0100007F:D432 0100007F:7D71 01 00000000:00000000 00:00000000 00000000   bad        0 9997 1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:7D71 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 5 1\n";

std::optional<std::uint32_t> lookup(const char* table, const char* ip, int port, const char* peer_ip, int peer_port) {
    std::istringstream in(table);
    auto local = detail::table_endpoint(ip, port);
    auto remote = detail::table_endpoint(peer_ip, peer_port);
    if (!local || !remote) return std::nullopt;
    return detail::find_socket_uid(in, *local, *remote);
}

TEST(TcpOwnerTable, FindsTheSocketByBothEnds) {
    // The client socket 127.0.0.1:54321 -> 127.0.0.1:32113 is nobody's.
    EXPECT_EQ(lookup(kTcp4, "127.0.0.1", 54321, "127.0.0.1", 32113), 65534u);
    // The server's accepted socket, ends swapped, is ours.
    EXPECT_EQ(lookup(kTcp4, "127.0.0.1", 32113, "127.0.0.1", 54321), 1000u);
    // A listening socket (remote end all zero); a malformed uid counts as unknown.
    EXPECT_EQ(lookup(kTcp4, "127.0.0.1", 32113, "0.0.0.0", 0), 1000u);
    EXPECT_EQ(lookup(kTcp4, "127.0.0.1", 54322, "127.0.0.1", 32113), std::nullopt);
    EXPECT_EQ(lookup(kTcp4, "127.0.0.1", 54323, "127.0.0.1", 32113), std::nullopt);
    EXPECT_EQ(lookup(kTcp6, "::1", 54321, "::1", 32113), 1001u);
    EXPECT_EQ(lookup(kTcp6, "[::1]", 54321, "[::1]", 32113), 1001u);
    EXPECT_EQ(lookup(kTcp6, "::1", 54321, "::1", 32114), std::nullopt);
    EXPECT_EQ(lookup("", "127.0.0.1", 1, "127.0.0.1", 2), std::nullopt);
    EXPECT_FALSE(detail::table_endpoint("not an address", 1));
}

// A real connection to a listener of ours: both ends are this user's.
TEST(TcpOwnerTable, OwnConnectionIsTheSameUser) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    sockaddr_in local{}, peer{};
    len = sizeof local;
    ::getsockname(served, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    ::getpeername(served, reinterpret_cast<sockaddr*>(&peer), &len);
    TcpEndpoints ends{"127.0.0.1", ntohs(local.sin_port), "127.0.0.1", ntohs(peer.sin_port)};
    EXPECT_TRUE(tcp_peer_is_same_user(ends));
    // A port pair with no connection behind it cannot be told: refused.
    ends.peer_port = ends.peer_port == 65535 ? 1 : ends.peer_port + 1;
    EXPECT_FALSE(tcp_peer_is_same_user(ends));
    EXPECT_FALSE(tcp_peer_is_same_user({"127.0.0.1", 1, "::1", 2}));
    ::close(served);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace ludra::platform
