// SPDX-License-Identifier: MIT
#include "core/base/config_values.hpp"

#include "core/platform/file_access.hpp"

#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <mutex>

namespace ludra {
namespace fs = std::filesystem;

namespace {
// Reads the launch configuration from the environment once and works out where saved files go. The
// first config_values call fixes the values under the mutex, and later environment changes go
// unseen until a reset. The edition must be registered before that call for its id to name the
// default folder. Callers get a reference into g_values, which a reset invalidates.
std::mutex g_mutex;
std::optional<ConfigValues> g_values;

std::optional<std::string> non_empty_env(const char* name) {
    auto v = get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
}  // namespace

fs::path default_save_directory() {
    std::string id = tool_registered() ? tool_id() : "Claude_Ludra";
    std::string folder = id + "_Log";
    fs::path app = fs::absolute(app_dir());
    // /opt/X/App gives a folder in /opt, beside X. For /App the parent is already the root, so the
    // folder goes there.
    if (app.filename() == "App") {
        fs::path parent = app.parent_path();
        fs::path grand = parent.parent_path();
        if (grand == parent) return parent / folder;  // parent is a root
        return grand / folder;
    }
    // A build in /src/build_exe/dist/<id> saves to /src, outside the build output.
    if (app.filename() == id && app.parent_path().filename() == "dist" &&
        app.parent_path().parent_path().filename() == "build_exe")
        return app.parent_path().parent_path().parent_path() / folder;
    // An installed program cannot write beside itself: the user's documents.
    if (!platform::folder_writable(app)) {
        fs::path docs = platform::documents_dir();
        if (!docs.empty()) return docs / folder;
    }
    return app / folder;
}

const ConfigValues& config_values() {
    std::lock_guard lock(g_mutex);
    if (!g_values) {
        ConfigValues v;
        auto save = get_env("SAVE_DIRECTORY");
        if (save && !trim(*save).empty()) {
            std::string s = *save;
            if (s[0] == '~') s = user_home_dir().string() + s.substr(1);
            v.save_directory = s;
        } else {
            v.save_directory = default_save_directory();
        }
        // These two keep a variable that is set but empty, whereas an empty USER_AGENT counts as
        // absent and lets CUSTOM_UA apply.
        v.chrome_user_data_dir = get_env("CHROME_USER_DATA_DIR");
        v.chrome_profile = get_env("CHROME_PROFILE");
        v.custom_ua = non_empty_env("USER_AGENT");
        if (!v.custom_ua) v.custom_ua = non_empty_env("CUSTOM_UA");
        g_values = std::move(v);
    }
    return *g_values;
}

void reset_config_values_for_tests() {
    std::lock_guard lock(g_mutex);
    g_values.reset();
}

std::string app_url() { return tool_config().app_url; }

bool is_invalid_fs_char(char32_t c) {
    switch (c) {
        case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default:
            return c <= 0x1F || c == 0x7F;
    }
}

}  // namespace ludra
