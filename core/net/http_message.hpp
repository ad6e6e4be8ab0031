// SPDX-License-Identifier: MIT
// What the HTTP transport hands to its handler and takes back, and the limits
// it enforces: plain data, no sockets and no JSON, so any server of the
// program (the receiver, the import page) can sit on the same transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra {

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 16777216;  // 16 MiB
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

struct ReceiverRequest {
    std::string method;
    std::string target;  // path and query as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client_ip;
    // Reads exactly `n` body bytes into `out`; false when the body is short or
    // the read fails. Called at most once. Empty: the request has no body.
    std::function<bool(std::uint64_t n, std::string& out)> read_body;

    // First value of a header, names compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ReceiverResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Limits of the transport; the defaults suit the program, tests shrink them.
struct ReceiverTuning {
    std::size_t max_request_threads = 64;  // connections served at once
    std::size_t max_refusal_threads = 32;  // further connections answered 503
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    // The head must arrive within head_deadline, the whole request (a 16 MiB
    // body on loopback takes well under a second) within request_deadline.
    std::chrono::milliseconds head_deadline{10000};
    std::chrono::milliseconds request_deadline{30000};
    // Of the request threads, this many serve only requests that arrived
    // whole, so slow clients cannot hold every thread.
    std::size_t reserved_threads = 8;
    // Bodies above large_body_bytes (counted inflated) are admitted only
    // max_large_bodies at a time; the rest are answered 503 "busy".
    std::size_t max_large_bodies = 3;
    std::uint64_t large_body_bytes = 1024 * 1024;
    // A gzip body may inflate to this much; beyond: 413.
    std::uint64_t max_inflated_bytes = 256ull * 1024 * 1024;
};

class ReceiverStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// {"ok": false, "error": word} with `status`; `word` is one of the program's
// own error words (letters, digits and "_"), so it needs no escaping.
ReceiverResponse http_error_answer(int status, std::string_view word);

}  // namespace ludra
