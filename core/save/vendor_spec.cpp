// SPDX-License-Identifier: MIT
#include "core/save/vendor_spec.hpp"

#include "core/base/config_values.hpp"
#include "core/base/fs_util.hpp"

#include <algorithm>
#include <chrono>

namespace ludra {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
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

void ensure_dir(const std::filesystem::path& dir) {
    // The default save folder is the program's own and holds private
    // conversations: this user's only. A folder the user chose keeps the
    // modes the user gave it.
    try {
        const auto root = default_save_directory();
        if (!root.empty() && is_within(dir, root)) create_private_dir(root);
    } catch (...) {
        // No default folder to be told (no app folder): nothing to restrict.
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

}  // namespace ludra
