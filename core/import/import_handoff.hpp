// SPDX-License-Identifier: MIT
// Finding the other editions of the program (ChatGPT, Claude, Gemini) on this
// machine, starting one when needed, and the address of its import page: an
// archive of another service is handed over to the edition that reads it.
// A running edition is found through its bridge-information file and a
// health probe of its receiver; an installed one through the browser's
// native-messaging host registration that its installer writes.
#pragma once

#include "core/import/export_zip.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ludra {

// Where a running edition's receiver listens.
struct BridgeInfo {
    std::string host;
    int port = 0;
    std::string token;
};

struct HandoffTarget {
    ExportKind kind = ExportKind::unknown;
    std::string tool_id;
    std::optional<std::filesystem::path> app_exe;  // none: only its information file was found
};

struct EditionNames {
    std::string tool_id;    // "Gemini_Ludra"
    std::string host_name;  // "com.ludra.gemini_nmh"
    std::string exe_name;   // "gemini-ludra"
};
// None for ExportKind::unknown.
std::optional<EditionNames> edition_names(ExportKind kind);

// What the hand-off looks at; tests point it elsewhere.
struct HandoffEnvironment {
    std::filesystem::path local_app_data;  // holds <tool id>/extension_bridge.json
    // Folders holding native-messaging host manifests, in order of preference.
    std::vector<std::filesystem::path> manifest_dirs;
    double health_timeout_seconds = 1.5;
    double start_wait_seconds = 40;
    double poll_seconds = 0.5;
    // Starts an edition's executable; throws with the reason on failure.
    std::function<void(const std::filesystem::path& exe)> start;

    // The user's folders: Chrome's and Chromium's manifest folders under the
    // configuration folder, then the system-wide ones.
    static HandoffEnvironment system();
};

// The folders of HandoffEnvironment::system().
std::vector<std::filesystem::path> native_messaging_manifest_dirs();

std::optional<BridgeInfo> read_bridge_info(const std::string& tool_id, const HandoffEnvironment& env);
// GET /health answers 200 and, when a tool id is expected, names that tool
// (case ignored): a stale file can name a port another edition now uses.
bool is_alive(const BridgeInfo& info, const std::optional<std::string>& expected_tool_id,
              double timeout_seconds = 1.5);
// http://host:port/import?token=...[&zip=...]
std::string page_url(const BridgeInfo& info, const std::string& archive_path = "");
// This environment without LUDRA_LOCAL_RECEIVER_* and with LUDRA_STARTED_FOR_IMPORT=1.
std::vector<std::string> child_env();
std::vector<std::string> child_env(const std::vector<std::string>& current);
std::optional<BridgeInfo> wait_until_ready(const std::string& tool_id, const HandoffEnvironment& env);
// The edition's live information, starting it with `start` when it is not
// running; otherwise none with the reason (a launcher text, in the
// program's language).
std::pair<std::optional<BridgeInfo>, std::string> ready_info(const std::string& tool_id,
                                                              const std::function<void()>& start,
                                                              const HandoffEnvironment& env);
std::optional<HandoffTarget> find_target(ExportKind kind, const HandoffEnvironment& env);

struct HandoffResult {
    bool ok = false;
    std::string reason;  // "not_installed", or a launcher text
    std::string url;
};
HandoffResult handoff(ExportKind kind, const std::string& archive_path, const HandoffEnvironment& env);

// A launcher text (import.launcher.<key>) with its placeholders filled.
std::string launcher_message(const std::string& key,
                             std::initializer_list<std::pair<std::string_view, std::string>> values = {});

// Starts `exe` detached in its own folder with child_env().
void start_edition(const std::filesystem::path& exe, const std::vector<std::string>& args = {});

}  // namespace ludra
