// SPDX-License-Identifier: MIT
// Reading the kernel's TCP socket tables (/proc/net/tcp and tcp6).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>

#include <netinet/in.h>

namespace ludra::platform::detail {

// One end of a connection in the kernel's table form: the address as the
// kernel keeps it (network byte order) and the port.
struct TableEndpoint {
    bool v6 = false;
    in_addr v4{};
    in6_addr v6addr{};
    int port = 0;
};

std::optional<TableEndpoint> table_endpoint(std::string_view ip, int port);

// The uid of the socket whose local end is `local` and remote end `remote`,
// read from the text of /proc/net/tcp or /proc/net/tcp6 (read only as far
// as that socket's line).
std::optional<std::uint32_t> find_socket_uid(std::istream& table, const TableEndpoint& local,
                                             const TableEndpoint& remote);

}  // namespace ludra::platform::detail
