// SPDX-License-Identifier: MIT
// The receiver's request handling without sockets: a request in, an answer
// out. The transport (receiver_transport) feeds it from the network; tests and
// the fuzz target feed it directly.
#pragma once

#include "core/bridge/local_receiver.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ludra {

// Deepest nesting of arrays and objects accepted in a posted body.
inline constexpr int kMaxJsonDepth = 256;

ReceiverResponse dispatch_receiver_request(LocalReceiver& rx, const ReceiverRequest& req);

// {"ok": false, "error": word}
ReceiverResponse receiver_error(int status, std::string_view word);

// The route: the path without query and without trailing "/" characters.
std::string route_of(std::string_view target);
// Query parameters of the target, percent-decoded ("+" is a space).
QueryParams parse_query(std::string_view target);

struct ContentLength {
    enum class Kind { Missing, Invalid, Negative, Value };
    Kind kind = Kind::Missing;
    std::uint64_t value = 0;  // UINT64_MAX when the number does not fit
};
ContentLength parse_content_length(std::optional<std::string_view> header);

// Host header names this receiver: 127.0.0.1:PORT, localhost:PORT or [::1]:PORT.
bool host_allowed(std::optional<std::string_view> host, int port);
// /bridge-info hands out the token: only to callers without an Origin (the
// import launcher, tools) and to the program's own extension, whose id is
// pinned by the key in its manifest. Every web page and every other extension
// is refused.
bool bridge_info_origin_allowed(std::optional<std::string_view> origin, std::string_view extension_id);

}  // namespace ludra
