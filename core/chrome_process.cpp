// SPDX-License-Identifier: MIT
#include "core/chrome_process.hpp"

#include "core/platform/platform.hpp"
#include "core/text_util.hpp"

namespace ludra {
namespace fs = std::filesystem;

namespace {
// Finds processes that use a profile folder by reading the --user-data-dir value from their
// command lines and comparing it with the wanted folder after the same normalisation of both. A
// path that cannot be resolved is compared as written. The running check builds on this pid search
// and then asks the platform about the pids, since a process may end after the list was taken.
std::string normalised(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::weakly_canonical(p, ec);
    auto s = (ec ? p : abs).string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}
}  // namespace

std::vector<long> find_chrome_pids_for_profile(const fs::path& profile_dir) {
    const std::string want = normalised(profile_dir);
    std::vector<long> pids;
    for (const auto& proc : platform::list_processes()) {
        for (std::size_t i = 0; i < proc.argv.size(); ++i) {
            const auto& a = proc.argv[i];
            std::string value;
            if (starts_with(a, "--user-data-dir=")) value = a.substr(16);
            else if (a == "--user-data-dir" && i + 1 < proc.argv.size()) value = proc.argv[i + 1];
            else continue;
            // Strips one surrounding pair of quotes; the size check keeps a lone quote from
            // counting as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (normalised(value) == want) {
                pids.push_back(proc.pid);
                break;
            }
        }
    }
    return pids;
}

bool chrome_running_for_profile(const fs::path& profile_dir) {
    for (long pid : find_chrome_pids_for_profile(profile_dir))
        if (platform::process_alive(pid)) return true;
    return false;
}

}  // namespace ludra
