// SPDX-License-Identifier: MIT
#include "claude_app/early_bootstrap.hpp"

#include "claude_app/claude_identity.hpp"
#include "core/browser/chrome_process.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/message_boxes.hpp"
#include "core/platform/platform.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace ludra::claude {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// "Global\Claude_Ludra_SingleInstance" -> <state folder>/Claude_Ludra_SingleInstance.lock
fs::path single_instance_lock_file() {
    std::string base = kSingleInstanceName;
    // The part up to the last separator cannot belong to a file name. A name without a separator
    // is kept whole.
    if (auto pos = base.find_last_of("\\/"); pos != std::string::npos) base = base.substr(pos + 1);
    return state_dir() / (base + ".lock");
}

// Guards the two variables below. Their users copy the value out under the lock and work with the
// copy after releasing it.
std::mutex g_mutex;
ReceiverStarter g_receiver_starter;
fs::path g_pid_file;

std::string app_name() { return t("app.name", "Ludra"); }
}  // namespace

// Skips the program name, trims each argument and drops blank ones. A null entry is treated as
// blank.
std::vector<std::string> parse_argv(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        auto a = trim(argv[i] ? argv[i] : "");
        if (!a.empty()) out.push_back(a);
    }
    return out;
}

// Used to choose the message when another instance holds the lock; the options themselves are read
// in run_maintenance_if_requested.
bool is_maintenance_argv(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--reset-profile" || a == "--reset-dialog-geometry") return true;
    return false;
}

// Swallows failures, so it can be called from a catch block without a second guard.
void show_win_message(const std::string& title, const std::string& message, unsigned flags) {
    try {
        show_native_message(title, message, flags);
    } catch (...) {
        log_swallowed_exception("Ignored failure in show_win_message");
    }
}

// A question that could not be shown counts as no, which keeps the profile reset from running
// without an answer.
bool confirm_yes_no(const std::string& title, const std::string& message) {
    try {
        return confirm_yes_no_native(title, message);
    } catch (...) {
        log_swallowed_exception("Ignored failure in confirm_yes_no");
        return false;
    }
}

// Moves the profile aside instead of deleting it. The order is fixed: first make sure Chrome is
// not using the folder, then get consent, then rename.
void run_profile_reset(bool assume_yes) {
    fs::path folder;
    auto env = get_env("CHROME_USER_DATA_DIR");
    // bootstrap_early has mirrored the settings into the environment by now, so a stored value of
    // this name is seen here too, unless the launch environment had its own.
    if (env && !trim(*env).empty()) folder = trim(*env);
    else folder = state_dir() / "chrome_user_data";
    const std::string path = folder.string();

    try {
        if (chrome_running_for_profile(folder)) {
            show_win_message(app_name(),
                             fill(t("profile.reset.busy.body"), {{"path", path}, {"tool", tool_id()}}), 48);
            return;
        }
    } catch (...) {
        // The process query failed: skip the check.
    }
    if (!assume_yes) {
        if (!platform::has_display()) {
            // Nobody can be asked: a destructive step is never taken by default.
            show_win_message(app_name(), fill(t("profile.reset.needs_yes.body"), {{"path", path}}), 48);
            return;
        }
        if (!confirm_yes_no(app_name(), fill(t("profile.reset.confirm.body"), {{"path", path}}))) return;
    }
    try {
        // The backup sits next to the folder under its name plus ".bak_" and the local time to the
        // second, so resets at different times get different names.
        std::string backup = path + ".bak_" + format_local_time("%Y%m%d_%H%M%S");
        if (fs::exists(folder)) fs::rename(folder, backup);
        // Puts an empty folder in the old place, so the next start finds one there.
        fs::create_directories(folder);
        show_win_message(app_name(), fill(t("profile.reset.done.body"), {{"backup", backup}}), 64);
    } catch (const std::exception& e) {
        show_win_message(app_name(), fill(t("profile.reset.fail.body"), {{"path", path}, {"error", e.what()}}), 16);
    }
}

// Forgets the places of the program's own windows but keeps "chrome_main", the user's Chrome
// window recorded by store_chrome_placement.
void run_dialog_geometry_reset() {
    J settings;
    try {
        settings = load_settings();
    } catch (const std::exception& e) {
        show_win_message(app_name(), fill(t("dialog.reset.load_fail.body"), {{"error", e.what()}}), 16);
        // Ends here without writing, so settings that could not be read are not replaced by an
        // empty set.
        return;
    }
    try {
        // Starts empty, so a missing or malformed entry, or a blank "chrome_main", ends up as an
        // empty object.
        J kept = J::object();
        auto it = settings.find("WINDOW_GEOMETRIES");
        if (it != settings.end() && it->is_object()) {
            auto main = it->find("chrome_main");
            if (main != it->end() && main->is_string() && !trim(main->get<std::string>()).empty())
                kept["chrome_main"] = *main;
        }
        settings["WINDOW_GEOMETRIES"] = kept;
        save_settings(settings);
        show_win_message(app_name(), t("dialog.reset.done.body"), 64);
    } catch (const std::exception& e) {
        show_win_message(app_name(), fill(t("dialog.reset.fail.body"), {{"error", e.what()}}), 16);
    }
}

// The profile reset wins when both options are given. The result says whether a reset was asked
// for, not whether it worked, so the process ends even after a failure. "--yes" alone starts
// nothing.
bool run_maintenance_if_requested(const std::vector<std::string>& args) {
    bool profile = false, geometry = false, yes = false;
    for (const auto& a : args) {
        if (a == "--reset-profile") profile = true;
        if (a == "--reset-dialog-geometry") geometry = true;
        if (a == "--yes") yes = true;
    }
    try {
        if (profile) run_profile_reset(yes);
        else if (geometry) run_dialog_geometry_reset();
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_maintenance_if_requested");
    }
    return profile || geometry;
}

fs::path write_main_pid_file() {
    auto path = state_dir() / "ludra_main.pid";
    {
        // Truncates, so a number left by an earlier run is replaced and not appended to.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << platform::current_pid();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    {
        // Recorded after the write check, so a failed write leaves no path for
        // remove_main_pid_file to act on.
        std::lock_guard lock(g_mutex);
        g_pid_file = path;
    }
    // The initializer of a static runs once, so repeated calls register a single exit handler.
    static bool registered = [] {
        std::atexit([] { remove_main_pid_file(); });
        return true;
    }();
    (void)registered;
    return path;
}

void remove_main_pid_file() {
    fs::path p;
    {
        // Takes the path and empties it under the lock, so a second call finds nothing to do.
        std::lock_guard lock(g_mutex);
        p = g_pid_file;
        g_pid_file.clear();
    }
    if (p.empty()) return;
    std::error_code ec;
    // Only our own file: a later instance may have rewritten it.
    std::ifstream in(p);
    std::string content;
    std::getline(in, content);
    // Closed before the removal, because Windows refuses to delete a file that is open this way.
    in.close();
    // If the file holds 4321 and this process is 1234, the file belongs to another instance and
    // stays.
    if (content == std::to_string(platform::current_pid())) fs::remove(p, ec);
}

// Fills gaps only: a null setting is skipped and a variable that already exists wins over the
// stored value.
void mirror_settings_into_environment(const SettingsMap& settings) {
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (it.value().is_null()) continue;
        if (get_env(it.key())) continue;  // never overwrite the launch environment
        set_env(it.key(), setting_env_text(it.value()));
    }
    // Must follow the loop, which may just have set this variable. It is removed even when the
    // launch environment supplied it.
    unset_env("CANCEL_NOTIFY");
    try {
        auto stored = settings.find("CANCEL_NOTIFY");
        // Only a stored boolean true causes a write; a missing, false or non-boolean value leaves
        // the settings alone.
        if (stored != settings.end() && stored->is_boolean() && stored->get<bool>()) {
            J partial = J::object();
            partial["CANCEL_NOTIFY"] = false;
            update_settings(partial);
        }
    } catch (...) {
        log_swallowed_exception_once("entry.cancel_notify_force_off", "Failed to force-disable CANCEL_NOTIFY");
    }
}

// Has to be called before bootstrap_early reaches its receiver step, as app_main does ahead of
// run_entry; otherwise the program runs without a receiver.
void set_receiver_starter(ReceiverStarter starter) {
    std::lock_guard lock(g_mutex);
    g_receiver_starter = std::move(starter);
}

// An empty result means the process should end: another instance is running or a maintenance
// option was handled. Failures in the other steps are logged and the start goes on.
std::optional<EarlyBootstrapContext> bootstrap_early(const std::vector<std::string>& args) {
    EarlyBootstrapContext ctx;
    ctx.argv = args;

    // 1. Single instance.
    try {
        if (!platform::acquire_single_instance(kSingleInstanceName, single_instance_lock_file())) {
            // A reset would change files the running instance uses, so it is refused with its own
            // message in place of the general notice.
            if (is_maintenance_argv(args)) {
                show_win_message("Ludra\uFF08Claude\uFF09",
                                 "Ludra\uFF08Claude\uFF09\u304C\u8D77\u52D5\u4E2D\u306E\u305F\u3081\u30EA\u30BB\u30C3"
                                 "\u30C8\u51E6\u7406\u3092\u5B9F\u884C\u3067\u304D\u307E\u305B\u3093\u3002\n\nLudra"
                                 "\uFF08Claude\uFF09\u3092\u7D42\u4E86\u3057\u3066\u304B\u3089\u518D\u5B9F\u884C\u3057"
                                 "\u3066\u304F\u3060\u3055\u3044\u3002",
                                 48);
                return std::nullopt;
            }
            std::string title = t("app.already_running.title", "");
            std::string message = t("app.already_running.message", "");
            // With either text missing from the translations, the notice goes to the terminal
            // instead of a half-empty window.
            if (title.empty() || message.empty()) {
                std::printf("[INFO] Ludra (Claude) is already running. Exiting.\n");
                std::fflush(stdout);
            } else {
                show_win_message(title, message, 0);
            }
            return std::nullopt;
        }
    } catch (...) {
        log_swallowed_exception_once("entry.single_instance", "Single-instance guard failed");
    }

    // 2. Process-id file.
    try {
        // Comes after the lock, so a second instance that is turned away does not overwrite the
        // first one's number.
        write_main_pid_file();
    } catch (...) {
        log_swallowed_exception_once("entry.pid_file", "Failed to write main pid file");
    }

    // 3. Settings into the environment.
    try {
        auto settings = load_settings();
        auto debug = settings.find("TITLE_DEBUG");
        // Accepts a boolean true as well as a text that reads as true.
        bool title_debug = debug != settings.end() &&
                           ((debug->is_boolean() && debug->get<bool>()) ||
                            (debug->is_string() && is_truthy_text(debug->get<std::string>())));
        if (title_debug) {
            // Indexing a key that is absent adds it as null. That does no harm in the step below,
            // which skips null values.
            auto text = [&](const char* k) { return setting_env_text(settings[k]); };
            log_info("Loaded settings", {{"settings_path", settings_path().string()},
                                         {"TITLE_PARTS", text("TITLE_PARTS")},
                                         {"TITLE_SEPARATOR", text("TITLE_SEPARATOR")},
                                         {"DATE_FORMAT", text("DATE_FORMAT")},
                                         {"TIME_FORMAT", text("TIME_FORMAT")}});
        }
        mirror_settings_into_environment(settings);
    } catch (...) {
        log_swallowed_exception_once("entry.load_settings", "Failed to load/apply persisted settings");
    }

    // 4. Maintenance options run and end the process.
    if (run_maintenance_if_requested(args)) return std::nullopt;

    // 5. Local receiver.
    ReceiverStarter starter;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that the starter, which may take a while, runs without the lock held.
        starter = g_receiver_starter;
    }
    if (starter) {
        try {
            ctx.receiver = starter(tool_id());
        } catch (...) {
            log_swallowed_exception("Ignored failure in bootstrap_early");
            // A missing receiver does not end the start: run_main_loop logs a warning and carries
            // on without it.
            ctx.receiver.reset();
        }
    }
    return ctx;
}

}  // namespace ludra::claude
