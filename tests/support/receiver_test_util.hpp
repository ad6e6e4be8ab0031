// SPDX-License-Identifier: MIT
// Helpers for talking to the receiver over real loopback sockets, including
// requests no well-behaved client would send.
#pragma once

#include "tests/support/program_env.hpp"  // free_loopback_port

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ludra::test {

struct RawReply {
    bool connected = false;
    int status = 0;            // 0: no status line arrived
    std::string head;          // status line and headers
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

// `data` compressed as a gzip member (what a client sends with
// "Content-Encoding: gzip").
std::string gzip(std::string_view data);

// Connects to 127.0.0.1:port, sends `request` as is, optionally half-closes,
// and reads until the server closes or `timeout` passes.
RawReply raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout,
                      bool half_close = false);

// A connected socket that sends nothing (an idle client). Closed on destruction.
class IdleConnection {
public:
    explicit IdleConnection(int port);
    ~IdleConnection();
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;
    bool connected() const { return fd_ >= 0; }
    // Sends bytes without closing.
    bool send(std::string_view bytes);
    // True once the server has closed its side (a read answers 0 or error).
    bool closed_by_server(std::chrono::milliseconds wait);
    // Reads what the server sent until it closes or `wait` passes.
    std::string read_all(std::chrono::milliseconds wait);

private:
    int fd_ = -1;
};

// "POST /event HTTP/1.1" with Host, Content-Length and the body.
std::string http_post(int port, std::string_view target, std::string_view body,
                      std::optional<std::string> content_length = std::nullopt, std::string_view extra_headers = "");

}  // namespace ludra::test
