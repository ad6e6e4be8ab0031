// SPDX-License-Identifier: MIT
// The search provider's shopping addresses, shared by the HTML and PDF
// product cards.
#pragma once

#include "core/model/markers.hpp"

#include <string>
#include <string_view>

namespace ludra {

inline constexpr std::string_view kShoppingThumbnailPrefix = "gstatic.com/shopping";
inline constexpr std::string_view kShoppingSearchBase = "https://www.google.com/search?tbm=shop&q=";

// Percent-encodes UTF-8 for a query value, leaving unreserved characters and "/".
std::string percent_encode_query(std::string_view text);
// The shopping search for a product (its query, else its title); empty when neither is set.
std::string product_search_link(const ProductItem& item);

}  // namespace ludra
