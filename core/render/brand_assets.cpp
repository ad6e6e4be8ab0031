// SPDX-License-Identifier: MIT
#include "core/render/brand_assets.hpp"

#include "core/base/tool_config.hpp"

namespace ludra {

// Builds the logo search list from the program folder without checking that either exists.
std::vector<std::filesystem::path> brand_asset_folders() {
    const auto dir = app_dir();
    return {dir / "assets", dir / "brand"};
}

}  // namespace ludra
