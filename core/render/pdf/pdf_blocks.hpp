// SPDX-License-Identifier: MIT
// An assistant message in the PDF is cut into blocks first, so that tables,
// images, product cards and charts are drawn as such instead of as text lines.
#pragma once

#include "core/model/markers.hpp"
#include "core/model/message_model.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ludra::pdf {

enum class BlockKind { Text, Table, Image, ImageRow, ImageGrid, Products, Chart };

struct ImageItem {
    std::string alt;
    std::string src;            // data URI or address
    bool chart_figure = false;  // a chart figure of the message: full width, never tiled
    bool gen = false;           // a generated image: never tiled
};

struct Block {
    BlockKind kind = BlockKind::Text;
    std::vector<std::string_view> lines;          // Text: views into the message text
    std::vector<std::vector<std::string>> rows;   // Table: header row first, all rows equally long
    std::vector<ImageItem> images;                // Image (one), ImageRow, ImageGrid
    std::vector<ProductItem> products;            // Products
    ChartSpec chart;                              // Chart
};

// Splits a prepared message text (code fenced, images in embed form). The
// blocks' text lines point into `text`, which must outlive them.
std::vector<Block> split_blocks(std::string_view text, const std::vector<ImageBlock>& images);

// Code fences. A block opens with a line of three or more backticks (and an
// optional language without backticks) and closes with a line of backticks
// only, at least as many as opened it; shorter runs inside are code.
// The number of backticks opening a code block on `line`, 0 when it opens none.
std::size_t fence_open_length(std::string_view line);
bool closes_fence(std::string_view line, std::size_t open_length);
// A fence for `body`: longer than any backtick run inside it, at least three.
std::string code_fence_for(std::string_view body);

// Shopping thumbnails of the search provider are shown on grey tiles.
bool is_shopping_thumbnail(std::string_view address);

// Images of a line made only of Markdown images ("![alt](address)" separated
// by white space); empty when the line holds anything else.
std::vector<ImageItem> parse_image_line(std::string_view line);

}  // namespace ludra::pdf
