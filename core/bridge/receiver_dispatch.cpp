// SPDX-License-Identifier: MIT
#include "core/bridge/receiver_dispatch.hpp"

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/receiver_json.hpp"
#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <mutex>
#include <vector>

namespace ludra {
namespace {

using ojson = nlohmann::ordered_json;

ReceiverResponse json_answer(int status, const ojson& body) {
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
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Body buffers are kept between requests: fresh memory for a 16 MiB body
// costs more than receiving it on some machines. Only a few are kept.
class BodyBuffers {
public:
    static BodyBuffers& instance() {
        static auto* pool = new BodyBuffers();
        return *pool;
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::string s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give(std::string s) {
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
    ExtraRouter router = rx.extra_router();
    if (!router) return std::nullopt;
    try {
        return router(method, route, parse_query(req.target), body);
    } catch (...) {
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
        if (!rx.token_matches(token)) return receiver_error(403, "forbidden");
        ojson j;
        j["ok"] = true;
        if (auto cmd = rx.pop_next_command()) j["command"] = command_to_json(*cmd);
        else j["command"] = nullptr;
        return json_answer(200, j);
    }
    return extra_or_not_found(rx, "GET", route, req, std::string());
}

ReceiverResponse handle_event_post(LocalReceiver& rx, const ReceiverRequest& req) {
    auto length = parse_content_length(req.header("Content-Length"));
    if (length.kind != ContentLength::Kind::Value) return receiver_error(411, "length_required");
    if (length.value > rx.max_body_bytes()) return receiver_error(413, "payload_too_large");

    std::shared_ptr<nlohmann::json> doc;
    {
        PooledBody body;
        if (length.value > 0 && (!req.read_body || !req.read_body(length.value, body.text))) {
            return receiver_error(400, "read_failed");
        }
        doc = parse_json_body(body.text, kMaxJsonDepth);
    }
    if (!doc) return receiver_error(400, "invalid_json");
    if (!doc->is_object()) return receiver_error(400, "invalid_payload");

    if (!rx.token_matches(member_text(*doc, "token"))) return receiver_error(403, "forbidden");
    std::string event = member_text(*doc, "event");
    if (event.empty()) return receiver_error(400, "event_required");

    try {
        rx.publish(event, std::shared_ptr<const nlohmann::json>(std::move(doc)), req.client_ip, req.target);
    } catch (...) {
        return receiver_error(500, "publish_failed");
    }

    ojson j;
    j["ok"] = true;
    j["accepted"] = event;
    auto widget_state = rx.get_widget_state();
    if (widget_state.is_object() && !widget_state.empty()) j["widget_state"] = std::move(widget_state);
    return json_answer(202, j);
}

ReceiverResponse handle_other_post(LocalReceiver& rx, const ReceiverRequest& req, const std::string& route) {
    auto length = parse_content_length(req.header("Content-Length"));
    std::uint64_t n = 0;
    if (length.kind == ContentLength::Kind::Negative) return receiver_error(413, "payload_too_large");
    if (length.kind == ContentLength::Kind::Value) {
        if (length.value > rx.max_body_bytes()) return receiver_error(413, "payload_too_large");
        n = length.value;
    }
    PooledBody body;
    if (n > 0 && (!req.read_body || !req.read_body(n, body.text))) body.text.clear();
    return extra_or_not_found(rx, "POST", route, req, body.text);
}

}  // namespace

std::optional<std::string_view> ReceiverRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

ReceiverResponse receiver_error(int status, std::string_view word) {
    ojson j;
    j["ok"] = false;
    j["error"] = std::string(word);
    return json_answer(status, j);
}

std::string route_of(std::string_view target) {
    std::string_view path = target_path(target);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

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
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (overflow) value = std::numeric_limits<std::uint64_t>::max();
    if (negative && value != 0) {
        out.kind = ContentLength::Kind::Negative;
        return out;
    }
    out.kind = ContentLength::Kind::Value;
    out.value = value;
    return out;
}

bool host_allowed(std::optional<std::string_view> host, int port) {
    if (!host) return false;
    std::string h = to_lower_ascii(trim(*host));
    const std::string suffix = ":" + std::to_string(port);
    return h == "127.0.0.1" + suffix || h == "localhost" + suffix || h == "[::1]" + suffix;
}

bool bridge_info_origin_allowed(std::optional<std::string_view> origin, std::string_view extension_id) {
    if (!origin) return true;
    if (extension_id.empty()) return false;
    // Browsers send the origin exactly, in lower case; nothing is trimmed.
    return *origin == "chrome-extension://" + std::string(extension_id);
}

ReceiverResponse dispatch_receiver_request(LocalReceiver& rx, const ReceiverRequest& req) {
    // DNS rebinding: a web page that points its own host name at 127.0.0.1
    // still sends that name in Host. Only our own names get past this line.
    if (!host_allowed(req.header("Host"), rx.port())) return receiver_error(403, "forbidden");
    if (req.method != "GET" && req.method != "POST") return receiver_error(501, "not_implemented");

    const std::string route = route_of(req.target);
    if (req.method == "GET") return handle_get(rx, req, route);
    if (route.empty() || route == contract::kRouteEvent) return handle_event_post(rx, req);
    return handle_other_post(rx, req, route);
}

}  // namespace ludra
