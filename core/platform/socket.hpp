// SPDX-License-Identifier: MIT
// The socket calls the HTTP transport needs, spelled the same on every
// platform: the system headers, the socket type, polling one socket, closing
// and the shutdown and send flags.
#pragma once

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ludra::platform {

#ifdef _WIN32
using socket_handle = SOCKET;
using socket_length = int;
inline constexpr socket_handle kInvalidSocket = INVALID_SOCKET;
inline constexpr int kShutdownWrite = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kSendNoSignal = 0;
#else
using socket_handle = int;
using socket_length = socklen_t;
inline constexpr socket_handle kInvalidSocket = -1;
inline constexpr int kShutdownWrite = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;
// A peer that went away must not end the program with SIGPIPE.
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#endif

// Waits up to `timeout` for `events` (POLLIN, POLLOUT) on `s`: above 0 when
// ready, 0 on time-out, below 0 on error. Interrupted waits are resumed.
int poll_socket(socket_handle s, short events, std::chrono::milliseconds timeout);

void close_socket(socket_handle s);

}  // namespace ludra::platform
