// SPDX-License-Identifier: MIT
// The receiver's network side: a cpp-httplib server bound to loopback that
// serves each connection on a thread of its own (one request per connection),
// bounds the number of such threads (refusing the excess with 503), frees
// threads of idle clients through read time-outs and hands every request to a
// handler that knows nothing of sockets.
#pragma once

#include "core/net/http_message.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ludra {

using TransportHandler = std::function<ReceiverResponse(const ReceiverRequest&)>;

struct TransportConfig {
    std::string host = "127.0.0.1";
    int port = 0;             // 0: any free port
    std::string server_name;  // Server header of every answer
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
    // Spare bytes reserved after each body (a parser that reads past the end).
    std::size_t body_padding = 0;
    ReceiverTuning tuning;
    // When set, requests from a process of another user are answered with
    // this before their body is read, and the handler never sees them.
    std::optional<ReceiverResponse> other_user_answer;
};

class ReceiverTransport {
public:
    // Binds the listening socket; throws ReceiverStartError on failure.
    ReceiverTransport(TransportConfig config, TransportHandler handler);
    ~ReceiverTransport();
    ReceiverTransport(const ReceiverTransport&) = delete;
    ReceiverTransport& operator=(const ReceiverTransport&) = delete;

    int port() const;
    // Starts the serving thread "localhost_receiver" (once).
    void start();
    // Closes the listening socket and waits up to `wait` for the serving
    // thread, which itself waits briefly for requests in flight. Idempotent.
    void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    bool is_running() const;
    std::size_t active_requests() const;
    // Connections accepted and finished with (served, refused or closed).
    std::uint64_t connections_handled() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::thread serving_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace ludra
