// SPDX-License-Identifier: MIT
// The HTML pieces built from markers and image blocks: image paragraphs and
// grids, captions, generated images, shopping tiles, product cards and bar
// charts. Each pass takes a page fragment and returns it rewritten.
#pragma once

#include "core/model/markers.hpp"
#include "core/model/message_model.hpp"
#include "core/render/shopping.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ludra::html {

using ludra::kShoppingSearchBase;
using ludra::kShoppingThumbnailPrefix;
using ludra::product_search_link;

// <p class="ludra-image"><img ...></p>, or a paragraph with the image mark.
std::string image_paragraph(const ImageBlock& block);

// Caption markers: a paragraph of its own becomes <p class="img-source">,
// elsewhere <span class="img-source">.
std::string apply_captions(std::string_view html);
// The first <img> showing each generated image gets class "ludra-gen-image".
std::string mark_generated_images(std::string_view html, const std::vector<ImageBlock>& images);
// Shopping thumbnails are wrapped in <span class="shop-tile">.
std::string wrap_shop_tiles(std::string_view html);
// Product and chart markers become cards and bar charts.
std::string apply_products(std::string_view html);
std::string apply_charts(std::string_view html);
// Two or more consecutive one-image paragraphs become one grid.
std::string apply_image_grid(std::string_view html, const std::vector<ImageBlock>& images);

std::string products_html(const std::vector<ProductItem>& items);
std::string chart_html(const ChartSpec& chart);

}  // namespace ludra::html
