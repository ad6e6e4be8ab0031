// SPDX-License-Identifier: MIT
// The recovery save: recovered messages rendered by the edition's renderers
// into the output folders. No title grammar, tags, project or chat-kind
// sub-folders, image policy or ledger: only what a buffer file can tell.
#include "core/recovery/startup_recovery.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/save/output_placement.hpp"
#include "core/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ludra {
namespace fs = std::filesystem;

namespace {

// Where the normal save's placement rules would move, these small functions
// are the only places to follow them.
fs::path expand_home(const std::string& p) {
    if (!p.empty() && p[0] == '~') return fs::path(user_home_dir().string() + p.substr(1));
    return fs::path(p);
}

std::string setting_trimmed(const SettingsMap& s, const std::string& key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

bool switch_on(const SettingsMap& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return true;  // absent counts as on
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return is_truthy_text(it->get<std::string>());
    if (it->is_number_integer()) return it->get<long long>() != 0;
    return true;
}

// OUTPUT_FORMAT as a list or as text split at ",", known words only, order as stored.
std::vector<std::string> recovery_formats(const SettingsMap& s) {
    std::vector<std::string> words, out;
    auto it = s.find("OUTPUT_FORMAT");
    if (it != s.end()) {
        if (it->is_array()) {
            for (const auto& x : *it)
                if (x.is_string()) words.push_back(x.get<std::string>());
        } else if (it->is_string()) {
            words = split(it->get<std::string>(), ',');
        }
    }
    for (const auto& w : words) {
        std::string f = to_lower_ascii(trim(w));
        if ((f == "md" || f == "pdf" || f == "txt" || f == "html") && std::find(out.begin(), out.end(), f) == out.end())
            out.push_back(f);
    }
    if (out.empty()) out.push_back("html");
    return out;
}

fs::path format_dir(const SettingsMap& s, const std::string& fmt, const fs::path& save_dir) {
    const std::string upper = to_upper_ascii(fmt);
    std::string own = setting_trimmed(s, upper + "_SAVE_DIRECTORY");
    fs::path dir = own.empty() ? save_dir : expand_home(own);
    if (switch_on(s, "USE_" + upper + "_SUBFOLDER")) dir /= fmt;
    return dir;
}

// file title + "_" + stamp (+ " (i)" for i up to 999) + "." + format.
std::optional<fs::path> free_name(const fs::path& dir, const std::string& base, const std::string& fmt) {
    std::error_code ec;
    for (int i = 0; i <= 999; ++i) {
        fs::path p = dir / (i == 0 ? base + "." + fmt : base + " (" + std::to_string(i) + ")." + fmt);
        if (!fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// The folder of normal saves (SAVE_DIRECTORY, its log sub-folder), so
// recovered conversations are found beside the others.
fs::path recovery_save_dir(const fs::path& default_save_dir) {
    try {
        return current_save_dir(default_save_dir);
    } catch (...) {
        return default_save_dir;  // settings unreadable: the default folder
    }
}


}  // namespace

RecoverySaveFn make_recovery_save_fn(fs::path default_save_dir, RecoveryRenderers renderers,
                                     SanitizeTitleFn sanitize_title, RecoveryLogFn log_fn) {
    return [default_save_dir = std::move(default_save_dir), r = std::move(renderers),
            sanitize = std::move(sanitize_title), log_fn = std::move(log_fn)](
               const std::string& conv_id, const std::string& title, const std::string& url,
               const MessageList& messages) -> bool {
        auto log = [&](std::string_view message, const LogContext& ctx) {
            if (!log_fn) return;
            try {
                log_fn(message, ctx);
            } catch (...) {
                // Logging never stops the save.
            }
        };
        if (messages.empty()) return false;
        SettingsMap settings = SettingsMap::object();
        try {
            settings = load_settings();
        } catch (...) {
            // Unreadable settings: the defaults below.
        }
        std::string file_title = sanitize ? sanitize(title, "") : trim(title);
        if (file_title.empty()) file_title = "recovered_" + conv_id;
        const std::string display = format_local_time("%Y-%m-%d %H:%M:%S");
        const std::string stamp = format_local_time("%Y%m%d_%H%M%S");
        const fs::path save_dir = recovery_save_dir(default_save_dir);

        const RenderArgs args{file_title, url, display, &messages, std::nullopt, false};
        const std::string base = file_title + "_" + stamp;
        int written = 0;
        for (const auto& fmt : recovery_formats(settings)) {
            const auto* text_renderer = fmt == "html" ? &r.html : fmt == "md" ? &r.md : fmt == "txt" ? &r.txt : nullptr;
            if (fmt == "pdf" ? !r.pdf : !*text_renderer) continue;  // PDF without its libraries: skipped
            fs::path dir = format_dir(settings, fmt, save_dir);
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) {
                log("recovery dir create failed", {{"error", ec.message()}, {"format", fmt}});
                continue;
            }
            auto target = free_name(dir, base, fmt);
            if (!target) {
                log("recovery render failed", {{"error", "no free file name"}, {"format", fmt}, {"path", dir.string()}});
                continue;
            }
            try {
                if (fmt == "pdf") {
                    // Drawn beside the target, then moved into place without replacing anything.
                    fs::path part = dir / ("." + base + ".pdf.part");
                    r.pdf(args, part);
                    if (fs::exists(part, ec) && move_file_exclusive(part, *target)) ++written;
                    else fs::remove(part, ec);
                } else {
                    if (write_file_exclusive(*target, to_native_line_endings((*text_renderer)(args)))) ++written;
                }
            } catch (const std::exception& e) {
                log("recovery render failed", {{"error", e.what()}, {"format", fmt}, {"path", target->string()}});
            } catch (...) {
                log("recovery render failed", {{"error", "unknown"}, {"format", fmt}, {"path", target->string()}});
            }
        }
        return written > 0;
    };
}

}  // namespace ludra
