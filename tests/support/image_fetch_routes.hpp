// SPDX-License-Identifier: MIT
// Fetch routes for tests whose image servers live on loopback, which the
// program itself never fetches from.
#pragma once

#include "core/render/image_destination.hpp"
#include "core/render/image_embed.hpp"

#include <map>
#include <string>

namespace ludra::test {

// The system resolver with some names answered from `names` first.
inline HostResolver resolver_with(std::map<std::string, std::string> names) {
    return [names = std::move(names)](const std::string& host) {
        if (auto it = names.find(host); it != names.end()) return std::vector<IpAddress>{*parse_ip_address(it->second)};
        return resolve_host(host);
    };
}

// The program's rule, except for the given addresses, which tests may reach.
inline ImageFetchRoute route_allowing(std::vector<std::string> addresses, HostResolver resolve = {}) {
    ImageFetchRoute route;
    route.resolve = std::move(resolve);
    route.allowed = [addresses = std::move(addresses)](const IpAddress& a) {
        for (const auto& text : addresses)
            if (parse_ip_address(text) == a) return true;
        return is_public_address(a);
    };
    return route;
}

// A fetcher for apply_image_embed_policy that may reach the given addresses.
inline ImageFetcher fetcher_allowing(std::vector<std::string> addresses) {
    return [route = route_allowing(std::move(addresses))](const std::string& url, std::chrono::milliseconds timeout,
                                                          std::size_t max_bytes) {
        return fetch_image_via(url, timeout, max_bytes, route);
    };
}

}  // namespace ludra::test
