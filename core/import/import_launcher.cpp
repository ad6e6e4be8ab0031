// SPDX-License-Identifier: MIT
#include "core/import/import_launcher.hpp"

#include "core/base/logger.hpp"
#include "core/base/message_boxes.hpp"
#include "core/i18n/i18n.hpp"
#include "core/import/import_handoff.hpp"
#include "core/platform/process_launch.hpp"

#include <cstdio>

namespace ludra {
namespace fs = std::filesystem;

namespace {

int tell(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    log_warning("import launcher: " + text);
    try {
        show_native_message("Ludra", text, 48);
    } catch (...) {
        log_swallowed_exception("import launcher: no message box");  // the console line stands
    }
    return 1;
}

}  // namespace

bool parse_import_arguments(const std::vector<std::string>& args, fs::path& archive) {
    bool wanted = false;
    for (const auto& a : args) {
        if (a == "--import") {
            wanted = true;
        } else if (wanted && archive.empty() && !a.empty() && a.rfind("--", 0) != 0) {
            // Desktop entries hand over file:// addresses for some file managers.
            archive = a.rfind("file://", 0) == 0 ? fs::u8path(a.substr(7)) : fs::u8path(a);
        }
    }
    return wanted;
}

int run_import_launcher(const ImportLauncherRequest& request) {
    auto env = HandoffEnvironment::system();
    fs::path archive = request.archive;
    if (!archive.empty()) {
        std::error_code ec;
        auto absolute = fs::absolute(archive, ec);
        if (!ec) archive = absolute.lexically_normal();
    }
    const fs::path program = request.program;
    auto [info, reason] = ready_info(
        request.tool_id, [&] { start_edition(program); }, env);
    if (!info) return tell(reason);
    const std::string url = page_url(*info, archive.empty() ? std::string() : archive.string());
    log_info("import launcher: opening the import page", {{"port", std::to_string(info->port)}});
    if (!platform::open_in_default_browser(url)) return tell(launcher_message("browser_failed"));
    return 0;
}

}  // namespace ludra
