// SPDX-License-Identifier: MIT
#include "core/save/vendor_spec.hpp"

#include "core/base/config_values.hpp"
#include "core/base/fs_util.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ludra {

std::string_view save_mode_name(SaveMode mode) {
    switch (mode) {
        case SaveMode::Realtime: return "realtime";
        case SaveMode::ScrollSnap: return "scroll_snap";
        case SaveMode::Save: break;
    }
    return "save";
}

BridgeContext make_bridge_context(const VendorSpec& spec) {
    BridgeContext b;
    b.edition = &spec.edition;
    b.ui = spec.ui.get();
    return b;
}

SaveContext make_save_context(const VendorSpec& spec) {
    SaveContext s;
    s.edition = &spec.edition;
    s.render = &spec.render;
    s.ui = spec.ui.get();
    s.ensure_dir = [](const std::filesystem::path& d) { create_output_dir(d); };
    return s;
}

namespace {

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec).lexically_normal();
    auto r = std::filesystem::absolute(root, ec).lexically_normal();
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

}  // namespace

namespace {

// The default save folder is the program's own and holds private
// conversations: this user's only. A folder the user chose keeps the modes
// the user gave it.
void restrict_default_save_root(const std::filesystem::path& dir) {
    try {
        const auto root = default_save_directory();
        if (!root.empty() && is_within(dir, root)) create_private_dir(root);
    } catch (...) {
        // No default folder to be told (no app folder): nothing to restrict.
    }
}

}  // namespace

void ensure_dir(const std::filesystem::path& dir) {
    restrict_default_save_root(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a missing folder shows when the file is written
}

void create_output_dir(const std::filesystem::path& dir) {
    restrict_default_save_root(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error(dir.string() + ": " + ec.message());
}

}  // namespace ludra
