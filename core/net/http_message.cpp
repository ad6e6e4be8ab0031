// SPDX-License-Identifier: MIT
#include "core/net/http_message.hpp"

#include <cctype>

namespace ludra {
namespace {

// Finds request headers by a case-blind linear scan and builds the JSON error answer.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char can hold, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> ReceiverRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // The view points into the request's own headers, so it must not outlive or survive
        // changes to them.
        if (same_ignoring_case(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

ReceiverResponse http_error_answer(int status, std::string_view word) {
    ReceiverResponse r;
    r.status = status;
    r.content_type = kJsonContentType;
    r.body = "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}";
    return r;
}

}  // namespace ludra
