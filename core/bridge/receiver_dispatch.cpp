// SPDX-License-Identifier: MIT
#include "core/bridge/receiver_dispatch.hpp"

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/receiver_body.hpp"
#include "core/bridge/receiver_json.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <mutex>
#include <vector>

namespace ludra {
namespace {

using ojson = nlohmann::ordered_json;

// Turns one HTTP request into its response. dispatch_receiver_request checks Host and method, then
// picks a handler by route; routes the handlers do not know go to the extra router, and 404
// follows when that declines. Posted bodies pass through receive_body, which takes a place at the
// gate, reads into a pooled buffer and inflates gzip under a cap. An event post is then scanned
// for its token, parsed, checked again and published to the receiver's queues. The order matters:
// length, encoding and header token are settled before body bytes are read, and the scan comes
// before the parse.
ReceiverResponse json_answer(int status, const ojson& body) {
    // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
    // library's default would throw from dump instead.
    return {status, kJsonContentType, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%2Bb+c" becomes "a+b c": 2B is 2 * 16 + 11 = 43, the plus sign, while a literal plus is a
// space. A percent sign without two hex digits behind it is kept as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return is_valid_utf8(out) ? out : sanitize_utf8(out);
}

// Text of a JSON member: strings as they are, missing/null as "", other
// values in their JSON form.
std::string member_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A number 123 gives "123" and true gives "true", so a token or event posted as another type
    // is still compared or used as text.
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Body buffers are kept between requests: fresh memory for a 16 MiB body
// costs more than receiving it on some machines. Only a few are kept.
class BodyBuffers {
public:
    static BodyBuffers& instance() {
        // Never deleted, so a request still finishing while the process exits can hand its buffer
        // back.
        static auto* pool = new BodyBuffers();
        return *pool;
    }
    // The string handed out is empty but keeps the capacity of its earlier use; with an empty pool
    // it is simply a new string.
    std::string take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::string s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give(std::string s) {
        // Small buffers are cheap to allocate again and would only take up the two places, so they
        // are dropped here.
        if (s.capacity() < kWorthKeeping) return;
        s.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kKept = 2;
    static constexpr std::size_t kWorthKeeping = 256 * 1024;
    std::mutex mutex_;
    std::vector<std::string> free_;
};

// A pooled body buffer for the length of one request.
struct PooledBody {
    PooledBody() : text(BodyBuffers::instance().take()) {}
    ~PooledBody() { BodyBuffers::instance().give(std::move(text)); }
    PooledBody(const PooledBody&) = delete;
    PooledBody& operator=(const PooledBody&) = delete;
    std::string text;
};

std::string_view target_path(std::string_view target) {
    auto cut = target.find_first_of("?#");
    return cut == std::string_view::npos ? target : target.substr(0, cut);
}

std::optional<RouteAnswer> run_extra_router(LocalReceiver& rx, const std::string& method, const std::string& route,
                                            const ReceiverRequest& req, const std::string& body,
                                            bool& failed) {
    failed = false;
    // A copy of its own, so the function being called stays alive even if another thread replaces
    // the router meanwhile.
    ExtraRouter router = rx.extra_router();
    if (!router) return std::nullopt;
    try {
        return router(method, route, parse_query(req.target), body);
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_extra_router");
        // Tells a router that threw (500) from one that declined the route (404), since both
        // return nothing.
        failed = true;
        return std::nullopt;
    }
}

ReceiverResponse extra_or_not_found(LocalReceiver& rx, const std::string& method, const std::string& route,
                                    const ReceiverRequest& req, const std::string& body) {
    bool failed = false;
    auto answer = run_extra_router(rx, method, route, req, body, failed);
    if (failed) return receiver_error(500, "handler_failed");
    if (!answer) return receiver_error(404, "not_found");
    return {answer->status, std::move(answer->content_type), std::move(answer->body)};
}

ReceiverResponse handle_get(LocalReceiver& rx, const ReceiverRequest& req, const std::string& route) {
    if (route == contract::kRouteHealth) {
        ojson j;
        j["ok"] = true;
        j["tool"] = rx.tool_slug();
        j["version"] = contract::kProtocolVersion;
        return json_answer(200, j);
    }
    if (route == contract::kRouteBridgeInfo) {
        // This answer carries the token, so the origin is checked before anything is put into it.
        if (!bridge_info_origin_allowed(req.header("Origin"), rx.extension_id())) return receiver_error(403, "forbidden");
        ojson j;
        j["ok"] = true;
        j["tool"] = rx.tool_slug();
        j["version"] = contract::kProtocolVersion;
        j["host"] = rx.host();
        j["port"] = rx.port();
        j["token"] = rx.token();
        j["pending_commands"] = rx.pending_command_count();
        return json_answer(200, j);
    }
    if (route == contract::kRouteCommandNext) {
        auto query = parse_query(req.target);
        std::string token;
        if (auto it = query.find("token"); it != query.end() && !it->second.empty()) token = it->second.front();
        // Checked before the pop, so a refused request takes no command out of the queue.
        if (!rx.token_matches(token)) return receiver_error(403, "forbidden");
        ojson j;
        j["ok"] = true;
        // The member is present in both cases; null tells the extension that nothing is waiting.
        if (auto cmd = rx.pop_next_command()) j["command"] = command_to_json(*cmd);
        else j["command"] = nullptr;
        return json_answer(200, j);
    }
    return extra_or_not_found(rx, "GET", route, req, std::string());
}

// How a posted body arrived: as is or gzip-compressed (the extension
// compresses bodies above 1 MiB); anything else is refused.
enum class BodyEncoding { Identity, Gzip, Unsupported };

// The value is compared whole, so a list such as "gzip, gzip" is Unsupported. A missing or blank
// header counts as Identity.
BodyEncoding body_encoding(const ReceiverRequest& req) {
    auto enc = req.header("Content-Encoding");
    if (!enc) return BodyEncoding::Identity;
    std::string e = to_lower_ascii(trim(*enc));
    if (e.empty() || e == "identity") return BodyEncoding::Identity;
    if (e == "gzip" || e == "x-gzip") return BodyEncoding::Gzip;
    return BodyEncoding::Unsupported;
}

// A body read whole (and inflated when compressed), holding its place among
// the large bodies while it is in memory. `failure` is set when the request
// is answered here already.
struct ReceivedBody {
    PooledBody text;
    LargeBodyGate::Ticket ticket;
    std::optional<ReceiverResponse> failure;
    std::string refused_event;  // a body refused as too large: its event, when its beginning told
};

// Leaves its result in out: either failure is set, or text holds the plain body. The caller must
// keep out alive while it uses the text, because its end returns both the buffer and the place at
// the gate.
void receive_body(LocalReceiver& rx, const ReceiverRequest& req, std::uint64_t length, BodyEncoding encoding,
                  ReceivedBody& out, bool read_failure_is_error) {
    const ReceiverTuning& tuning = rx.tuning();
    // The place is taken by the announced length before reading starts, so a body turned away as
    // busy never fills memory.
    if (length > tuning.large_body_bytes) {
        out.ticket = rx.large_body_gate().try_enter();
        if (!out.ticket) {
            out.failure = receiver_error(503, "busy");
            return;
        }
    }
    if (length > 0 && (!req.read_body || !req.read_body(length, out.text.text))) {
        out.text.text.clear();
        // handle_event_post asks for the 400; handle_other_post does not, and its router then gets
        // an empty body.
        if (read_failure_is_error) out.failure = receiver_error(400, "read_failed");
        return;
    }
    if (encoding != BodyEncoding::Gzip) return;
    auto claimed = gzip_claimed_size(out.text.text);
    // Takes at most one place per request: once a ticket is held, further calls just agree. It is
    // used first on the claimed size and then, during inflation, on the size really reached,
    // because a trailer may claim less than the data yields.
    auto need_place = [&](std::uint64_t size) {
        if (out.ticket || size <= tuning.large_body_bytes) return true;
        out.ticket = rx.large_body_gate().try_enter();
        return static_cast<bool>(out.ticket);
    };
    if (claimed && !need_place(*claimed)) {
        out.failure = receiver_error(503, "busy");
        return;
    }
    std::string inflated;
    // The claim comes from the sender, so it is limited first: one near 4 GiB reserves no more
    // than max_inflated_bytes.
    if (claimed) inflated.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*claimed, tuning.max_inflated_bytes)));
    auto result = gunzip_capped(out.text.text, tuning.max_inflated_bytes, inflated, need_place);
    switch (result) {
    case InflateResult::Ok:
        // Replaces the compressed bytes, so from here on callers see plain text whichever way the
        // body came.
        out.text.text = std::move(inflated);
        return;
    case InflateResult::TooLarge: {
        // The text is still compressed here, so its beginning is inflated once more. If the event
        // member lies behind the first 4096 bytes, the scan does not find it and refused_event
        // stays empty.
        const std::string head = gunzip_head(out.text.text, 4096);
        const TokenScan event = scan_top_level_string(head, "event");
        if (event.state == TokenScan::State::Found) out.refused_event = std::string(event.value);
        out.failure = receiver_error(413, "payload_too_large");
        return;
    }
    case InflateResult::Refused:
        out.failure = receiver_error(503, "busy");
        return;
    case InflateResult::Corrupt:
        out.failure = receiver_error(400, "invalid_encoding");
        return;
    }
}

// The extension announces a long capture with "widget_save_pending", and the
// program then waits for the conversation. When the receiver refuses that
// conversation as too large, the wait ends here as the extension's own
// "widget_save_failed" would end it, instead of running to its time-out when
// that report does not come (an older extension, or its post lost).
void end_pending_save_as_too_large(LocalReceiver& rx, const ReceiverRequest& req) {
    // Shaped like a posted event, with event and payload at the top level, so the reader of the
    // widget-action queue can treat it like one from the extension.
    nlohmann::json doc = {{"event", "widget_save_failed"},
                          {"payload", {{"reason", "payload_too_large"}, {"status", 413}, {"by", "receiver"}}}};
    try {
        rx.publish("widget_save_failed", doc, req.client_ip, req.target);
    } catch (...) {
        // The refusal itself still goes out; the wait ends at its time-out as before.
    }
}

ReceiverResponse handle_event_post(LocalReceiver& rx, const ReceiverRequest& req) {
    auto length = parse_content_length(req.header("Content-Length"));
    // A missing, malformed or negative length all end here, as an event without a body is of no
    // use.
    if (length.kind != ContentLength::Kind::Value) return receiver_error(411, "length_required");
    const BodyEncoding encoding = body_encoding(req);
    // A compressed body names its token in a header: checked before a byte
    // of it is read or inflated.
    bool token_in_header = false;
    if (encoding == BodyEncoding::Gzip) {
        auto header_token = req.header("X-Ludra-Token");
        token_in_header = rx.token_matches(header_token ? trim(*header_token) : std::string());
    }
    if (length.value > rx.max_body_bytes()) {
        // Only a conversation grows this large (images are capped well
        // below); the extension sends every large body compressed.
        if (token_in_header) end_pending_save_as_too_large(rx, req);
        return receiver_error(413, "payload_too_large");
    }
    if (encoding == BodyEncoding::Unsupported) return receiver_error(415, "unsupported_encoding");
    if (encoding == BodyEncoding::Gzip && !token_in_header) return receiver_error(403, "forbidden");

    // Declared outside the block because it outlives the body: at the closing brace the buffer and
    // the gate place are given back, before the event is published.
    std::shared_ptr<nlohmann::json> doc;
    {
        ReceivedBody body;
        receive_body(rx, req, length.value, encoding, body, true);
        if (body.failure) {
            // Only inflation past the cap gives 413 here, so the body was gzip and its header
            // token has already matched. Other refused events have no waiting save to end.
            if (body.failure->status == 413 && body.refused_event == "widget_save_open")
                end_pending_save_as_too_large(rx, req);
            return *body.failure;
        }
        // A wrong token is refused before the document is built: a flood of
        // large bodies with a guessed token costs no parsing.
        auto scan = scan_top_level_token(body.text.text);
        if (scan.state == TokenScan::State::Found && !rx.token_matches(scan.value)) {
            return receiver_error(403, "forbidden");
        }
        // A complete object without a token needs no parsing to be refused. Unknown goes on to the
        // parser and is decided by the check after it.
        if (scan.state == TokenScan::State::Missing) return receiver_error(403, "forbidden");
        doc = parse_json_body(body.text.text, kMaxJsonDepth);
    }
    if (!doc) return receiver_error(400, "invalid_json");
    if (!doc->is_object()) return receiver_error(400, "invalid_payload");

    // Needed even after the scan: an escaped key or token, or one that is not a string, left the
    // scan at Unknown, so this is the first comparison for those bodies.
    if (!rx.token_matches(member_text(*doc, "token"))) return receiver_error(403, "forbidden");
    std::string event = member_text(*doc, "event");
    if (event.empty()) return receiver_error(400, "event_required");

    try {
        // The document is handed over without copying. doc is empty afterwards, so the answer
        // below uses the event text taken out earlier.
        rx.publish(event, std::shared_ptr<const nlohmann::json>(std::move(doc)), req.client_ip, req.target);
    } catch (...) {
        log_swallowed_exception("Ignored failure in handle_event_post");
        return receiver_error(500, "publish_failed");
    }

    ojson j;
    j["ok"] = true;
    j["accepted"] = event;
    auto widget_state = rx.get_widget_state();
    // Widget state travels back on the answer to a post, and the member is left out while there is
    // none. 202 says the event is queued, not yet handled.
    if (widget_state.is_object() && !widget_state.empty()) j["widget_state"] = std::move(widget_state);
    return json_answer(202, j);
}

ReceiverResponse handle_other_post(LocalReceiver& rx, const ReceiverRequest& req, const std::string& route) {
    auto length = parse_content_length(req.header("Content-Length"));
    std::uint64_t n = 0;
    if (length.kind == ContentLength::Kind::Negative) return receiver_error(413, "payload_too_large");
    // A missing or malformed length leaves n at 0, so the route is served with an empty body; only
    // event posts insist on a length.
    if (length.kind == ContentLength::Kind::Value) {
        if (length.value > rx.max_body_bytes()) return receiver_error(413, "payload_too_large");
        n = length.value;
    }
    const BodyEncoding encoding = body_encoding(req);
    if (encoding == BodyEncoding::Unsupported) return receiver_error(415, "unsupported_encoding");
    ReceivedBody body;
    receive_body(rx, req, n, encoding, body, false);
    if (body.failure) return *body.failure;
    return extra_or_not_found(rx, "POST", route, req, body.text.text);
}

}  // namespace

ReceiverResponse receiver_error(int status, std::string_view word) {
    ojson j;
    j["ok"] = false;
    j["error"] = std::string(word);
    return json_answer(status, j);
}

// "/event/?x=1" gives "/event". A bare "/" gives an empty route, which the dispatcher treats as an
// event post.
std::string route_of(std::string_view target) {
    std::string_view path = target_path(target);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// "/r?a=1&&b&a=2" gives a: ["1", "2"] and b: [""]: empty pairs are skipped, and a name without an
// equals sign gets an empty value. Pairs are split before decoding, so an encoded ampersand stays
// inside its value.
QueryParams parse_query(std::string_view target) {
    QueryParams out;
    auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        out[name].push_back(std::move(value));
    }
    return out;
}

ContentLength parse_content_length(std::optional<std::string_view> header) {
    ContentLength out;
    if (!header) return out;
    std::string text = trim(*header);
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        out.kind = ContentLength::Kind::Invalid;
        return out;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') {
            out.kind = ContentLength::Kind::Invalid;
            return out;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 so far, a 5 still fits
        // and gives exactly the 64-bit maximum, while a 6 does not. The loop runs on after an
        // overflow, so a later non-digit still makes the header Invalid.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    // Set to the maximum instead of wrapping round to a small number, so the callers' size checks
    // see a huge length.
    if (overflow) value = std::numeric_limits<std::uint64_t>::max();
    // "-5" is Negative, but "-0" is plain zero and counts as a Value.
    if (negative && value != 0) {
        out.kind = ContentLength::Kind::Negative;
        return out;
    }
    out.kind = ContentLength::Kind::Value;
    out.value = value;
    return out;
}

// The port must be named and match: with port 32111, "LocalHost:32111" passes, while "localhost"
// alone or with another port does not.
bool host_allowed(std::optional<std::string_view> host, int port) {
    if (!host) return false;
    std::string h = to_lower_ascii(trim(*host));
    const std::string suffix = ":" + std::to_string(port);
    return h == "127.0.0.1" + suffix || h == "localhost" + suffix || h == "[::1]" + suffix;
}

bool bridge_info_origin_allowed(std::optional<std::string_view> origin, std::string_view extension_id) {
    if (!origin) return true;
    // Without an id the text compared below would be the bare scheme, so an origin is refused
    // outright.
    if (extension_id.empty()) return false;
    // Browsers send the origin exactly, in lower case; nothing is trimmed.
    return *origin == "chrome-extension://" + std::string(extension_id);
}

ReceiverResponse dispatch_receiver_request(LocalReceiver& rx, const ReceiverRequest& req) {
    // DNS rebinding: a web page that points its own host name at 127.0.0.1
    // still sends that name in Host. Only our own names get past this line.
    if (!host_allowed(req.header("Host"), rx.port())) return receiver_error(403, "forbidden");
    // Method names are compared exactly. Everything else, OPTIONS and HEAD included, gets 501
    // before its route is looked at.
    if (req.method != "GET" && req.method != "POST") return receiver_error(501, "not_implemented");

    const std::string route = route_of(req.target);
    if (req.method == "GET") return handle_get(rx, req, route);
    if (route.empty() || route == contract::kRouteEvent) return handle_event_post(rx, req);
    return handle_other_post(rx, req, route);
}

}  // namespace ludra
