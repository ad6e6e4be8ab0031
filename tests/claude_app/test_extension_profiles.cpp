// SPDX-License-Identifier: MIT
// Where the program looks for its extension: its own profile and every
// profile of the user's everyday Chrome or Chromium.
#include "claude_app/extension_setup.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Checks that the bridge extension is detected from the Preferences files of browser profiles
// below HOME. This helper writes such a file with a single unpacked extension whose path points at
// the shipped folder; the test places it in one profile at a time and compares two lookups, which
// must agree.
void write_preferences(const fs::path& profile, const fs::path& unpacked) {
    json prefs = {{"extensions",
                   {{"settings",
                     {{"abcdefghijklmnopabcdefghijklmnop",
                       {{"location", 4}, {"path", unpacked.string()}, {"manifest", {{"name", "Ludra Bridge for Claude"}}}}}}}}}};
    test::write_text(profile / "Preferences", prefs.dump());
}

TEST(ExtensionProfiles, FoundInAnyProfileOfTheUsersBrowsers) {
    test::TempAppEnv env;
    test::ScopedEnv home("HOME", (env.root() / "home").string()), xdg("XDG_CONFIG_HOME", std::nullopt);
    const fs::path shipped = env.app_dir() / "claude_extension";
    test::write_text(shipped / "manifest.json", R"({"name": "Ludra Bridge for Claude", "host_permissions": []})");
    // Nothing is ever written to this own profile, so a positive answer can come only from the
    // browsers below HOME.
    claude::ExtensionContext ctx{env.root() / "own_profile", "Default", ""};

    struct Case {
        const char* where;  // profile folder below $HOME, or "" for none
        bool found;
    };
    const Case cases[] = {
        {"", false},
        {".config/google-chrome/Default", true},
        {".config/chromium/Profile 3", true},
        {".var/app/org.chromium.Chromium/config/chromium/Default", true},
        {"snap/chromium/common/chromium/Default", true},
        {".config/chromium/System Profile", false},  // not a user profile
    };
    for (const auto& c : cases) {
        // Without this wipe, the profile of an earlier case would still be found and hide a wrong
        // answer for the next.
        fs::remove_all(env.root() / "home");
        fs::create_directories(env.root() / "home");
        if (*c.where) write_preferences(env.root() / "home" / c.where, shipped);
        EXPECT_EQ(claude::profile_has_installed_bridge_extension(ctx), c.found) << c.where;
        // With no explicit mode given, the first part of the result follows from whether the
        // extension was found.
        EXPECT_EQ(claude::resolve_external_extension_mode(std::nullopt, ctx).first, c.found) << c.where;
    }
}

}  // namespace
}  // namespace ludra
