// SPDX-License-Identifier: MIT
#include "claude_app/extension_setup.hpp"

#include "claude_app/early_bootstrap.hpp"
#include "core/base/fs_util.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace ludra::claude {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
// Finds the extension folder that ships with the program, searches Chrome profiles for signs that
// it is loaded, and uses the answer to pick the external mode and to decide whether the setup
// guide appears. A folder counts as an extension only when it holds a manifest.json file. The
// profile search only reads Chrome's preference files, first as raw text and then as JSON; a file
// that is absent or cannot be parsed counts as no match. Nothing is cached, so each call looks at
// the disk again.
bool has_manifest(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "manifest.json", ec);
}
// Only a leading "~" is replaced: with the home folder /home/u, "~/ext" becomes /home/u/ext. Other
// paths pass through unchanged.
fs::path expand_home(const std::string& p) {
    if (!p.empty() && p[0] == '~') return fs::path(user_home_dir().string() + p.substr(1));
    return fs::path(p);
}
}  // namespace

// Looks inside the program folder first and then beside it; the first candidate with a manifest
// wins.
std::optional<fs::path> default_local_extension_dir() {
    fs::path app = app_dir();
    for (const auto& candidate : {app / "claude_extension", app.parent_path() / "claude_extension"})
        if (has_manifest(candidate)) return candidate;
    return std::nullopt;
}

// Works only when the load variable is truthy. A folder named in the environment replaces the
// default completely: if it has no manifest the result is empty, with no fall back to the shipped
// folder.
std::optional<fs::path> resolve_local_extension_dir() {
    if (!env_truthy("LUDRA_LOAD_LOCAL_CLAUDE_EXTENSION")) return std::nullopt;
    std::optional<fs::path> dir;
    auto named = trim(get_env("LUDRA_LOCAL_CLAUDE_EXTENSION_DIR").value_or(""));
    if (!named.empty()) dir = expand_home(named);
    else dir = default_local_extension_dir();
    if (dir && has_manifest(*dir)) return dir;
    return std::nullopt;
}

namespace {

// The profile folders to look in: the program's own, then every profile
// ("Default", "Profile 1", ...) of the user's everyday Chrome and Chromium.
std::vector<fs::path> profiles_to_check(const ExtensionContext& ctx) {
    // The program's own profile goes in without a check that it exists; if its files are absent,
    // the later reads simply find no text.
    std::vector<fs::path> out{ctx.user_data_dir / ctx.profile_dir};
    for (const auto& root : platform::user_browser_data_dirs()) {
        std::error_code ec;
        // With the error code passed in, a missing or unreadable root yields an end iterator, so
        // the loop is skipped instead of throwing.
        for (const auto& e : fs::directory_iterator(root, ec)) {
            const std::string name = e.path().filename().string();
            // rfind with position 0 is a prefix test: "Profile 2" passes, "Guest Profile" does
            // not.
            if (name != "Default" && name.rfind("Profile ", 0) != 0) continue;
            if (fs::is_regular_file(e.path() / "Preferences", ec)) out.push_back(e.path());
        }
    }
    return out;
}

}  // namespace

bool profile_has_installed_bridge_extension(const ExtensionContext& ctx) {
    for (const auto& profile : profiles_to_check(ctx))
        if (profile_folder_has_bridge_extension(profile, ctx.web_store_id)) return true;
    return false;
}

// The shipped folder is the yardstick, so without one the answer is false before the store id is
// even considered. Otherwise the tests run from the most exact to the loosest: the shipped path in
// the raw text, the store id, the folder name, the manifest name, and last the host permissions.
bool profile_folder_has_bridge_extension(const fs::path& profile, const std::string& web_store_id) {
    auto shipped = default_local_extension_dir();
    if (!shipped) return false;
    std::string name;
    std::set<std::string> perms;
    try {
        auto manifest = json::parse(read_file(*shipped / "manifest.json").value_or("{}"));
        if (manifest.contains("name") && manifest["name"].is_string()) name = trim(manifest["name"].get<std::string>());
        if (manifest.contains("host_permissions") && manifest["host_permissions"].is_array())
            for (const auto& p : manifest["host_permissions"])
                if (p.is_string() && !trim(p.get<std::string>()).empty()) perms.insert(trim(p.get<std::string>()));
    } catch (...) {
        log_swallowed_exception("Ignored failure in profile_has_installed_bridge_extension");
        // Drops half-read values, so a broken manifest switches off the name and permission tests
        // while the path and folder name tests still work.
        name.clear();
        perms.clear();
    }
    std::error_code ec;
    // JSON text writes each backslash as two, so C:\App appears in the file as C:\\App. Doubling
    // them here lets the path be found in the unparsed text.
    std::string doubled = replace_all(fs::weakly_canonical(*shipped, ec).string(), "\\", "\\\\");

    for (const char* file : {"Secure Preferences", "Preferences"}) {
        try {
            auto text = read_file(profile / file);
            if (!text) continue;
            std::string clean = sanitize_utf8(*text);
            // Runs before parsing, so a match counts even when the JSON turns out to be damaged.
            // The empty check is needed because an empty string is found in every text.
            if (!doubled.empty() && clean.find(doubled) != std::string::npos) return true;
            auto prefs = json::parse(clean);
            auto ext = prefs.find("extensions");
            if (ext == prefs.end() || !ext->is_object()) continue;
            auto settings = ext->find("settings");
            if (settings == ext->end() || !settings->is_object()) continue;
            for (auto it = settings->begin(); it != settings->end(); ++it) {
                const auto& entry = it.value();
                if (!entry.is_object()) continue;
                // value() falls back to 0 only when the key is absent; a value of a non-numeric
                // type throws, which ends the search of this file and moves on to the next one.
                int location = entry.value("location", 0);
                if (location == 1) {
                    // The key of each settings entry is compared as the extension id. An empty
                    // store id turns this test off.
                    if (!web_store_id.empty() && web_store_id == it.key()) return true;
                } else if (location == 4) {
                    std::string path = entry.value("path", "");
                    // An entry can outlive its folder, so the folder must still hold a manifest
                    // now.
                    if (path.empty() || !has_manifest(path)) continue;
                    if (to_lower_ascii(fs::path(path).filename().string()) == "claude_extension") return true;
                    auto m = entry.find("manifest");
                    // The name and permission tests use the manifest copy stored in the
                    // preferences, not the one on disk; an entry without a copy cannot match any
                    // further.
                    if (m == entry.end() || !m->is_object()) continue;
                    // An empty shipped name must not be compared, since it would equal the default
                    // given for an entry with no name.
                    if (!name.empty() && m->value("name", "") == name) return true;
                    // Matches when the entry has at least the shipped permissions: shipped {A, B}
                    // accepts {A, B, C} but not {A}. An empty shipped set is excluded because it
                    // would accept every entry.
                    if (!perms.empty()) {
                        std::set<std::string> theirs;
                        if (auto hp = m->find("host_permissions"); hp != m->end() && hp->is_array())
                            for (const auto& p : *hp)
                                if (p.is_string() && !trim(p.get<std::string>()).empty())
                                    theirs.insert(trim(p.get<std::string>()));
                        bool all = true;
                        for (const auto& p : perms)
                            if (!theirs.count(p)) all = false;
                        if (all) return true;
                    }
                }
            }
        } catch (...) {
            log_swallowed_exception("Ignored failure in profile_has_installed_bridge_extension");
        }
    }
    return false;
}

// The first rule that applies decides, and the text names that rule. A set environment variable is
// final even when it is not truthy: it gives {false, "env"} and the local folder and profiles are
// not consulted. The profile scan comes last, so its file reads happen only when nothing earlier
// has decided.
std::pair<bool, std::string> resolve_external_extension_mode(const std::optional<fs::path>& local_dir,
                                                             const ExtensionContext& ctx) {
    if (env_truthy("LUDRA_SPAWNED_BY_NMH")) return {true, "nmh_spawn"};
    if (auto v = get_env("LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION")) return {is_truthy_text(*v), "env"};
    if (local_dir) return {true, "local_extension_dir"};
    if (profile_has_installed_bridge_extension(ctx)) return {true, "installed_bridge_extension"};
    return {false, "default"};
}

// Appears only when an extension folder ships and no checked profile has it. The record written
// below is not read back here, so it does not hold back a later prompt.
void show_extension_setup_guide_if_needed(const ExtensionContext& ctx) {
    if (env_truthy("LUDRA_SKIP_EXTENSION_SETUP_PROMPT")) return;
    auto dir = default_local_extension_dir();
    if (!dir || profile_has_installed_bridge_extension(ctx)) return;
    try {
        json record = {{"setup_prompted_at", format_local_time("%Y-%m-%dT%H:%M:%S")},
                       {"extension_dir", dir->string()},
                       {"user_data_dir", ctx.user_data_dir.string()},
                       {"profile_dir", ctx.profile_dir}};
        // The data folder may not exist yet at this point, and the write needs it. A failure here
        // is only logged, and the guide is still shown.
        fs::create_directories(ctx.user_data_dir);
        write_file_atomic(ctx.user_data_dir / "Claude_Ludra_extension_setup_prompted.json", record.dump(2));
    } catch (...) {
        log_swallowed_exception("Ignored failure in show_extension_setup_guide_if_needed");
    }
    std::string title, text;
    // Each language other than "en" gets the Japanese text.
    if (get_lang() == "en") {
        title = "Claude_Ludra Initial Setup";
        text = "The Chrome extension is not loaded yet.\n\n"
               "This explains how to complete the initial setup for Ludra Bridge for Claude.\n\n"
               "Use the Chrome window that was launched for Claude_Ludra.\n"
               "If Chrome shows \"Restore pages?\",\n"
               "close it with the x button.\n\n"
               "Steps:\n"
               "1. Open Chrome's Customize and control menu (\u2807), then\n"
               "  go to Extensions > Manage Extensions\n"
               "2. Turn on Developer mode at the top right\n"
               "3. Click Load unpacked\n"
               "4. Select the claude_extension folder inside the saved\n"
               "  Claude_Ludra folder\n"
               "5. Confirm that Ludra Bridge for Claude appears in the\n"
               "  All extensions list, then click OK on this dialog to close it.\n"
               "  Setup is now complete.\n\n"
               "Chrome extension folder location:\n\n" +
               dir->parent_path().string() + "\n\nThe \"claude_extension\" folder is inside this location.";
    } else {
        title = "Claude_Ludra \u521D\u56DE\u30BB\u30C3\u30C8\u30A2\u30C3\u30D7\u65B9\u6CD5";
        text = "Chrome\u62E1\u5F35\u6A5F\u80FD\u304C\u307E\u3060\u8AAD\u307F\u8FBC\u307E\u308C\u3066\u3044\u307E\u305B\u3093\u3002\n\n"
               "Ludra Bridge for Claude \u306E\u521D\u56DE\u30BB\u30C3\u30C8\u30A2\u30C3\u30D7\u65B9\u6CD5\u3092\u8AAC\u660E\u3057\u307E\u3059\u3002\n\n"
               "Claude_Ludra \u7528\u306B\u8D77\u52D5\u3057\u305F Chrome \u30A6\u30A3\u30F3\u30C9\u30A6\u3092\u4F7F\u3044\u307E\u3059\u3002\n"
               "\u300C\u30DA\u30FC\u30B8\u3092\u5FA9\u5143\u3057\u307E\u3059\u304B\uFF1F\u300D\u3068\u8868\u793A\u3055\u308C\u305F\u3089\u3001\n"
               "\u00D7\u30DC\u30BF\u30F3\u3067\u9589\u3058\u3066\u304F\u3060\u3055\u3044\u3002\n\n"
               "\u624B\u9806:\n"
               "1. Chrome\u306E\u30E1\u30CB\u30E5\u30FC\uFF08\u2807\uFF09\u304B\u3089\u300C\u62E1\u5F35\u6A5F\u80FD\u300D\u2192\u300C\u62E1\u5F35\u6A5F\u80FD\u3092\u7BA1\u7406\u300D\u3092\u958B\u304F\n"
               "2. \u53F3\u4E0A\u306E\u300C\u30C7\u30D9\u30ED\u30C3\u30D1\u30FC\u30E2\u30FC\u30C9\u300D\u3092\u30AA\u30F3\u306B\u3059\u308B\n"
               "3. \u300C\u30D1\u30C3\u30B1\u30FC\u30B8\u5316\u3055\u308C\u3066\u3044\u306A\u3044\u62E1\u5F35\u6A5F\u80FD\u3092\u8AAD\u307F\u8FBC\u3080\u300D\u3092\u30AF\u30EA\u30C3\u30AF\n"
               "4. \u4FDD\u5B58\u3057\u305F Claude_Ludra \u30D5\u30A9\u30EB\u30C0\u5185\u306E claude_extension \u30D5\u30A9\u30EB\u30C0\u3092\u9078\u629E\n"
               "5. \u300C\u3059\u3079\u3066\u306E\u62E1\u5F35\u6A5F\u80FD\u300D\u306B Ludra Bridge for Claude \u304C\u8868\u793A\u3055\u308C\u305F\u3053\u3068\u3092\u78BA\u8A8D\n"
               "6. \u3053\u306E\u30C0\u30A4\u30A2\u30ED\u30B0\u3092 OK \u3067\u9589\u3058\u308B\u3068 Claude \u304C\u958B\u304D\u307E\u3059\u3002\u3044\u3064\u3082\u306E\u30A2\u30AB\u30A6\u30F3\u30C8\u3067\u30ED\u30B0\u30A4\u30F3\u3057\u3066\u304F\u3060\u3055\u3044\u3002";
    }
    show_win_message(title, text, 64);
}

void show_bridge_extension_disabled_dialog() {
    show_win_message(t("ok.title", "Ludra"), t("extension.bridge_disabled.body"), 64);
}

}  // namespace ludra::claude
