// SPDX-License-Identifier: MIT
#include "core/render/shopping.hpp"

#include "core/base/text_util.hpp"

namespace ludra {

// Builds product search addresses: the trimmed query, or the trimmed title when the query is
// blank, is percent-encoded byte by byte and appended to the search base.
std::string percent_encode_query(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15 for UTF-8 bytes too: "é" (C3 A9) becomes
        // "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string product_search_link(const ProductItem& item) {
    const std::string query = !trim(item.q).empty() ? trim(item.q) : trim(item.t);
    if (query.empty()) return {};
    return std::string(kShoppingSearchBase) + percent_encode_query(query);
}

}  // namespace ludra
