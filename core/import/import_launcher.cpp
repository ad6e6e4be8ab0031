// SPDX-License-Identifier: MIT
#include "core/import/import_launcher.hpp"

#include "core/base/logger.hpp"
#include "core/base/message_boxes.hpp"
#include "core/i18n/i18n.hpp"
#include "core/import/import_handoff.hpp"
#include "core/platform/process_launch.hpp"

#include <cctype>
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

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `prefix` in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

fs::path archive_from_argument(std::string_view arg) {
    // File managers and desktops hand over file:// addresses: "file:///a/My%20Export.zip",
    // "file://localhost/a/b.zip". An address of another host is left as it
    // came (it names no file here, and the page says so).
    constexpr std::string_view scheme = "file://";
    if (!starts_with_nocase(arg, scheme)) return fs::u8path(std::string(arg));
    std::string_view rest = arg.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fs::u8path(std::string(arg));
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_nocase(host, "localhost")))
        return fs::u8path(std::string(arg));
    std::string_view encoded = rest.substr(slash);
    // A query or a fragment is no part of the file's path (a "#" or "?" in a
    // file name comes percent-encoded).
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    std::string path;
    path.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const int hi = encoded[i] == '%' && i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(encoded[i + 2]) : -1;
        // No NUL may enter a path; a stray "%" stays as it is.
        if (lo >= 0 && (hi | lo) != 0) {
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    return fs::u8path(path);
}

bool parse_import_arguments(const std::vector<std::string>& args, fs::path& archive) {
    bool wanted = false;
    for (const auto& a : args) {
        if (a == "--import") {
            wanted = true;
        } else if (wanted && archive.empty() && !a.empty() && a.rfind("--", 0) != 0) {
            archive = archive_from_argument(a);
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
