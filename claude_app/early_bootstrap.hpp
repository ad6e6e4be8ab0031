// SPDX-License-Identifier: MIT
// Early start-up of the Claude edition: argument cleaning, the single-instance
// guard, the process-id file, the settings mirror, maintenance options and the
// local receiver.
#pragma once

#include "core/settings/settings_store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ludra {
class LocalReceiver;
}

namespace ludra::claude {

struct EarlyBootstrapContext {
    std::shared_ptr<LocalReceiver> receiver;  // empty when it could not start
    std::vector<std::string> argv;
};

std::vector<std::string> parse_argv(int argc, char** argv);
bool is_maintenance_argv(const std::vector<std::string>& args);
bool run_maintenance_if_requested(const std::vector<std::string>& args);
void run_profile_reset();
void run_dialog_geometry_reset();

// Writes ludra_main.pid (decimal pid, no newline) into the state folder and
// removes it at normal exit. Returns its path.
std::filesystem::path write_main_pid_file();
void remove_main_pid_file();

// Copies each non-null setting into an environment variable of the same
// name unless that variable exists; then removes CANCEL_NOTIFY and stores it
// as false.
void mirror_settings_into_environment(const SettingsMap& settings);

// Native boxes (no owner window).
void show_win_message(const std::string& title, const std::string& message, unsigned flags = 0);
bool confirm_yes_no(const std::string& title, const std::string& message);

// Starts the local receiver; installed by the receiver layer. Without it the
// program runs with no receiver.
using ReceiverStarter = std::function<std::shared_ptr<LocalReceiver>(const std::string& state_subfolder)>;
void set_receiver_starter(ReceiverStarter starter);

// Runs the early steps; nothing when the process must exit now.
std::optional<EarlyBootstrapContext> bootstrap_early(const std::vector<std::string>& args);

}  // namespace ludra::claude
