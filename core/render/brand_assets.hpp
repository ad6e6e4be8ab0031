// SPDX-License-Identifier: MIT
// Where the brand logo drawn in the HTML and PDF headers is looked up.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace ludra {

inline constexpr std::string_view kLogoFileName = "claude-spark.svg";

// The folders the program looks in: "assets", then "brand" beside it.
std::vector<std::filesystem::path> brand_asset_folders();

}  // namespace ludra
