// SPDX-License-Identifier: MIT
#include "claude_app/claude_identity.hpp"

#include "core/base/config_values.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/base/logger.hpp"

namespace ludra::claude {

// The search and import paths in app_main call this themselves, because they return before
// run_entry and still need the tool values.
void register_claude_edition() {
    register_tool(claude_tool_config());
    register_shared_translations();
}

// Upper and lower case are treated alike, and surrounding blanks are ignored. The address must
// start with the app's own and contain "/chat/" somewhere. An exception counts as no.
bool is_restorable_chat_url(std::string_view url) {
    try {
        auto u = to_lower_ascii(trim(url));
        auto origin = to_lower_ascii(app_url());
        if (u.empty() || origin.empty()) return false;
        return starts_with(u, origin) && u.find("/chat/") != std::string::npos;
    } catch (...) {
        log_swallowed_exception("Ignored failure in is_restorable_chat_url");
        return false;
    }
}

// Wider than is_restorable_chat_url: each address that one accepts passes here too, so callers
// that tell them apart ask the narrower question first.
bool is_claude_family_url(std::string_view url) {
    try {
        auto u = to_lower_ascii(trim(url));
        auto origin = to_lower_ascii(app_url());
        if (u.empty() || origin.empty()) return false;
        return starts_with(u, origin);
    } catch (...) {
        log_swallowed_exception("Ignored failure in is_claude_family_url");
        return false;
    }
}

bool is_temporary_chat_url(std::string_view url) {
    try {
        auto u = trim(url);
        if (u.empty()) return false;
        auto scheme_end = u.find("://");
        if (scheme_end == std::string::npos) return false;
        auto rest = u.substr(scheme_end + 3);
        auto host_end = rest.find_first_of("/?#");
        auto authority = to_lower_ascii(rest.substr(0, host_end));
        if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
        if (auto colon = authority.find(':'); colon != std::string::npos) authority = authority.substr(0, colon);
        if (!ends_with(authority, kServiceHost)) return false;
        if (host_end == std::string::npos) return false;
        auto qpos = rest.find('?');
        if (qpos == std::string::npos) return false;
        auto query = rest.substr(qpos + 1);
        if (auto hash = query.find('#'); hash != std::string::npos) query = query.substr(0, hash);
        for (const auto& pair : split(query, '&')) {
            // Without "=" the find gives npos and the whole pair is the key, so a bare "incognito"
            // counts as well. The value is not looked at, and the key must be in lower case.
            auto key = pair.substr(0, pair.find('='));
            if (key == "incognito") return true;
        }
        return false;
    } catch (...) {
        log_swallowed_exception("Ignored failure in is_temporary_chat_url");
        return false;
    }
}

}  // namespace ludra::claude
