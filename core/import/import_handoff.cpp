// SPDX-License-Identifier: MIT
#include "core/import/import_handoff.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/process_launch.hpp"
#include "core/settings/settings_store.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::json;

namespace {

// Finds the installed edition that handles an export kind, makes sure it is running and returns
// the address of its import page. find_target locates the program through the browsers' native
// messaging registrations; the edition's extension_bridge.json gives host, port and token, and a
// /health request shows whether it answers there. If it does not, handoff() starts the program and
// polls the same file and route until it answers or the wait runs out. HandoffEnvironment carries
// the folders, the waits and the start function through these steps.
std::string url_encode(std::string_view text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive, so that the shift below gives an index from
    // 0 to 15. Text is encoded byte by byte: a space becomes %20 and the three UTF-8 bytes of あ
    // become %E3%81%82.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    return (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
           fs::perms::none;
}

std::optional<fs::path> executable_beside(const fs::path& host_program, const EditionNames& names) {
    const fs::path h = host_program.parent_path();
    const fs::path g = h.parent_path();
    // Tries the executable name in all four places before the tool id. For a host program
    // /opt/x/host/prog, h is /opt/x/host and g is /opt/x, so the places are /opt/x, /opt/x/bin,
    // the folder named after the tool id in /opt/x, and /opt/x/host.
    for (const std::string& name : {names.exe_name, names.tool_id}) {
        for (const fs::path& candidate :
             {g / name, g / "bin" / name, g / names.tool_id / name, h / name}) {
            if (is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<EditionNames> edition_names(ExportKind kind) {
    switch (kind) {
        case ExportKind::chatgpt: return EditionNames{"ChatGPT_Ludra", "com.ludra.chatgpt_nmh", "chatgpt-ludra"};
        case ExportKind::claude: return EditionNames{"Claude_Ludra", "com.ludra.claude_nmh", "claude-ludra"};
        case ExportKind::gemini: return EditionNames{"Gemini_Ludra", "com.ludra.gemini_nmh", "gemini-ludra"};
        case ExportKind::unknown: break;
    }
    return std::nullopt;
}

std::vector<fs::path> native_messaging_manifest_dirs() {
    fs::path config;
    // A blank XDG_CONFIG_HOME counts as unset. The order of the result matters: find_target stops
    // at the first registration, so the user's own folders win over the system-wide ones.
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !trim(*xdg).empty()) config = fs::path(trim(*xdg));
    else config = user_home_dir() / ".config";
    return {config / "google-chrome" / "NativeMessagingHosts", config / "chromium" / "NativeMessagingHosts",
            "/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts"};
}

HandoffEnvironment HandoffEnvironment::system() {
    HandoffEnvironment env;
    env.local_app_data = local_app_data_dir();
    env.manifest_dirs = native_messaging_manifest_dirs();
    env.start = [](const fs::path& exe) { start_edition(exe); };
    // End-to-end tests of an edition that never answers need not wait the
    // whole 40 s (test installations only).
    if (is_test_mode()) {
        if (auto v = get_env("LUDRA_TEST_HANDOFF_START_WAIT_S")) {
            char* end = nullptr;
            const double s = std::strtod(v->c_str(), &end);
            // The whole text must be a number from 0.5 to 120; "5s", an empty value or "nan"
            // leaves the default wait.
            if (end != v->c_str() && *end == '\0' && s >= 0.5 && s <= 120) env.start_wait_seconds = s;
        }
    }
    return env;
}

std::optional<BridgeInfo> read_bridge_info(const std::string& tool_id, const HandoffEnvironment& env) {
    auto text = read_file(env.local_app_data / tool_id / "extension_bridge.json");
    if (!text) return std::nullopt;
    // Parses without exceptions: broken JSON gives a discarded value, which is not an object. A
    // half-written file thus reads as none, and wait_until_ready tries again.
    J j = J::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    BridgeInfo info;
    if (auto h = j.find("host"); h != j.end() && h->is_string()) info.host = trim(h->get<std::string>());
    if (auto t = j.find("token"); t != j.end() && t->is_string()) info.token = trim(t->get<std::string>());
    if (auto p = j.find("port"); p != j.end() && p->is_number_integer()) info.port = p->get<int>();
    if (info.host.empty() || info.token.empty() || info.port <= 0 || info.port > 65535) return std::nullopt;
    return info;
}

bool is_alive(const BridgeInfo& info, const std::optional<std::string>& expected_tool_id, double timeout_seconds) {
    try {
        httplib::Client client(info.host, info.port);
        const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(timeout_seconds));
        // Connecting, reading and writing each get the full limit, so one probe can last longer
        // than timeout_seconds.
        client.set_connection_timeout(limit);
        client.set_read_timeout(limit);
        client.set_write_timeout(limit);
        auto r = client.Get("/health");
        if (!r || r->status != 200) return false;
        // The port in a left-over file may now belong to another program, so a 200 alone does not
        // identify the edition; it is enough only when no id is expected.
        if (!expected_tool_id) return true;
        J j = J::parse(r->body, nullptr, false);
        if (!j.is_object()) return false;
        auto tool = j.find("tool");
        return tool != j.end() && tool->is_string() &&
               to_lower_ascii(tool->get<std::string>()) == to_lower_ascii(*expected_tool_id);
    } catch (const std::exception& e) {
        log_swallowed_exception("import: health probe failed", {{"error", e.what()}});
        return false;
    }
}

std::string page_url(const BridgeInfo& info, const std::string& archive_path) {
    std::string url = "http://" + info.host + ":" + std::to_string(info.port) + "/import?token=" +
                      url_encode(info.token, false);
    // "/home/a b.zip" becomes /home/a%20b.zip; encoding & and # keeps such a character in a path
    // from ending the parameter early.
    if (!archive_path.empty()) url += "&zip=" + url_encode(archive_path, true);
    return url;
}

std::vector<std::string> child_env(const std::vector<std::string>& current) {
    std::vector<std::string> out;
    for (const auto& entry : current) {
        // The running program published its own receiver here; a started
        // edition would take that port for its own.
        if (entry.rfind("LUDRA_LOCAL_RECEIVER_", 0) == 0) continue;
        // Dropped here and added again below, so that the child gets one entry with the value 1
        // whatever was inherited.
        if (entry.rfind("LUDRA_STARTED_FOR_IMPORT=", 0) == 0) continue;
        out.push_back(entry);
    }
    out.push_back("LUDRA_STARTED_FOR_IMPORT=1");
    return out;
}

std::vector<std::string> child_env() { return child_env(platform::current_environment()); }

std::optional<BridgeInfo> wait_until_ready(const std::string& tool_id, const HandoffEnvironment& env) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(env.start_wait_seconds);
    for (;;) {
        // Probing comes before the deadline check, so even a zero wait makes one attempt, and the
        // last probe and pause can carry the total past start_wait_seconds. The file is read
        // afresh each time, because a starting edition may write a new port and token.
        if (auto info = read_bridge_info(tool_id, env); info && is_alive(*info, tool_id, env.health_timeout_seconds))
            return info;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::duration<double>(env.poll_seconds));
    }
}

// Returns either the info with an empty text, or none with a message. An edition that already
// answers is used as it is; start runs at most once, and an exception from it ends the attempt
// without waiting.
std::pair<std::optional<BridgeInfo>, std::string> ready_info(const std::string& tool_id,
                                                              const std::function<void()>& start,
                                                              const HandoffEnvironment& env) {
    if (auto info = read_bridge_info(tool_id, env); info && is_alive(*info, tool_id, env.health_timeout_seconds))
        return {info, ""};
    if (!start) return {std::nullopt, launcher_message("not_running")};
    try {
        start();
    } catch (const std::exception& e) {
        return {std::nullopt, launcher_message("start_failed", {{"error", e.what()}})};
    }
    if (auto info = wait_until_ready(tool_id, env)) return {info, ""};
    return {std::nullopt, launcher_message("no_response")};
}

std::optional<HandoffTarget> find_target(ExportKind kind, const HandoffEnvironment& env) {
    auto names = edition_names(kind);
    if (!names) return std::nullopt;
    HandoffTarget target;
    target.kind = kind;
    target.tool_id = names->tool_id;
    for (const auto& dir : env.manifest_dirs) {
        const fs::path manifest = dir / (names->host_name + ".json");
        std::error_code ec;
        if (!fs::is_regular_file(manifest, ec)) continue;
        auto text = read_file(manifest);
        J j = text ? J::parse(*text, nullptr, false) : J();
        if (j.is_object() && j.contains("path") && j["path"].is_string()) {
            fs::path host_program = fs::u8path(j["path"].get<std::string>());
            // A registration whose host program is gone leaves app_exe empty, and the break below
            // still ends the search.
            if (fs::is_regular_file(host_program, ec)) target.app_exe = executable_beside(host_program, *names);
        }
        break;  // the first registration decides
    }
    // Without a program the edition still counts when its bridge file is readable, since it may be
    // running already; handoff() can then probe it but not start it.
    if (!target.app_exe && !read_bridge_info(names->tool_id, env)) return std::nullopt;
    return target;
}

HandoffResult handoff(ExportKind kind, const std::string& archive_path, const HandoffEnvironment& env) {
    auto target = find_target(kind, env);
    if (!target) return {false, "not_installed", ""};
    if (auto info = read_bridge_info(target->tool_id, env);
        info && is_alive(*info, target->tool_id, env.health_timeout_seconds)) {
        return {true, "", page_url(*info, archive_path)};
    }
    if (!target->app_exe) return {false, "not_installed", ""};
    log_info("import: starting the edition for the hand-off",
             {{"tool", target->tool_id}, {"exe", target->app_exe->string()}});
    const fs::path exe = *target->app_exe;
    auto start = env.start;
    // ready_info probes once more before starting, so an edition that came up since the check
    // above is not started again. The lambda is never empty, so the not_running message cannot
    // come from this call.
    auto [info, reason] = ready_info(
        target->tool_id, [&] { if (start) start(exe); else start_edition(exe); }, env);
    if (!info) return {false, reason, ""};
    return {true, "", page_url(*info, archive_path)};
}

std::string launcher_message(const std::string& key,
                             std::initializer_list<std::pair<std::string_view, std::string>> values) {
    // The key is the tail of a translation id: no_response looks up import.launcher.no_response.
    return fill(t("import.launcher." + key), values);
}

void start_edition(const fs::path& exe, const std::vector<std::string>& args) {
    platform::start_detached(exe, args, child_env(), exe.parent_path());
}

}  // namespace ludra
