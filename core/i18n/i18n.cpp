// SPDX-License-Identifier: MIT
// Process-wide translation state: the registered table, the language override,
// the last language handed out and the change listeners.
//
// Lookups run on request threads while the main thread changes the override
// and the listener list, so the state sits behind a mutex. Listeners are
// always called with no lock held: they relabel widgets and call t() again.
#include "core/i18n/i18n.hpp"

#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace ludra {

namespace {

using Texts = std::map<std::string, std::string, std::less<>>;
using Listener = std::pair<LangListenerId, std::function<void(const std::string&)>>;

struct I18nState {
    std::mutex mu;  // everything below
    std::map<std::string, Texts, std::less<>> table;
    std::optional<std::string> override_lang;
    std::optional<std::string> last_lang;
    std::vector<Listener> listeners;
    LangListenerId next_id = 1;

    // Serialises the decision in get_lang, so that the last language follows
    // the order of the calls even when two threads decide at once.
    std::mutex decide_mu;
};

I18nState& state() {
    static auto* s = new I18nState;  // lives for the whole process
    return *s;
}

// A change of the LANGUAGE setting takes effect at once.
[[maybe_unused]] const bool g_language_hook_installed = [] {
    set_language_switch_hook([](const std::string& lang) { set_lang_override(lang); });
    return true;
}();

bool is_supported(std::string_view code) { return code == "ja" || code == "en"; }

// "en-US", "en_GB", "EN" -> "en": the text before the first '-', then before
// the first '_', lower-cased.
std::string first_component(std::string_view value) {
    value = value.substr(0, value.find('-'));
    value = value.substr(0, value.find('_'));
    return to_lower_ascii(value);
}

std::string decide_language(const std::optional<std::string>& override_lang) {
    if (override_lang) return is_supported(*override_lang) ? *override_lang : "ja";
    std::string candidate = "ja";
    try {
        if (auto stored = setting_text("LANGUAGE")) {
            auto code = to_lower_ascii(*stored);
            if (is_supported(code)) candidate = code;
        }
    } catch (...) {
        // unreadable settings leave the default
    }
    if (candidate == "ja") {
        if (auto env = get_env("LANGUAGE"); env && !env->empty()) candidate = first_component(*env);
    }
    return is_supported(candidate) ? candidate : "ja";
}

bool is_listed(I18nState& s, LangListenerId id) {
    for (const auto& entry : s.listeners)
        if (entry.first == id) return true;
    return false;
}

// Calls each listener of the copy in registration order. A listener removed by
// an earlier one in the same round is skipped: what it refers to may be gone.
void notify(const std::string& lang, const std::vector<Listener>& round) {
    auto& s = state();
    for (const auto& [id, fn] : round) {
        {
            std::lock_guard lock(s.mu);
            if (!is_listed(s, id)) continue;
        }
        try {
            fn(lang);
        } catch (...) {
            log_swallowed_exception("language listener failed", {{"lang", lang}});
        }
    }
}

}  // namespace

void register_translations(const TranslationTable& table) {
    try {
        auto& s = state();
        std::lock_guard lock(s.mu);
        for (const auto& [lang, texts] : table) {
            auto& dst = s.table[lang];
            for (const auto& [key, text] : texts) dst.insert_or_assign(key, text);
        }
    } catch (...) {
        log_swallowed_exception("registering translations failed");
    }
}

void register_shared_translations() { register_translations(shared_translation_table()); }

std::string t(std::string_view key, std::optional<std::string_view> fallback, std::optional<std::string_view> lang) {
    try {
        const std::string code = lang ? to_lower_ascii(*lang) : get_lang();
        auto& s = state();
        std::lock_guard lock(s.mu);
        const Texts* texts = nullptr;
        if (auto it = s.table.find(code); it != s.table.end() && !it->second.empty()) {
            texts = &it->second;
        } else if (auto ja = s.table.find(std::string_view("ja")); ja != s.table.end()) {
            texts = &ja->second;
        }
        if (texts) {
            if (auto hit = texts->find(key); hit != texts->end()) return hit->second;
        }
    } catch (...) {
        log_swallowed_exception("translation lookup failed", {{"key", std::string(key)}});
    }
    if (fallback) return std::string(*fallback);
    return std::string(key);
}

std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find('{', pos);
        const auto close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, open - pos);
        const std::string_view name(text.data() + open + 1, close - open - 1);
        const std::string* value = nullptr;
        for (const auto& [n, v] : values) {
            if (n == name) {
                value = &v;
                break;
            }
        }
        if (value) {
            out += *value;
            pos = close + 1;
        } else {
            // Not ours: keep the brace and look again from just after it.
            out += '{';
            pos = open + 1;
        }
    }
    return out;
}

std::string get_lang() {
    auto& s = state();
    std::string lang = "ja";
    std::vector<Listener> round;
    try {
        std::lock_guard decide(s.decide_mu);
        std::optional<std::string> override_lang;
        {
            std::lock_guard lock(s.mu);
            override_lang = s.override_lang;
        }
        lang = decide_language(override_lang);
        std::lock_guard lock(s.mu);
        if (s.last_lang != lang) {
            s.last_lang = lang;
            round = s.listeners;
        }
    } catch (...) {
        log_swallowed_exception("deciding the language failed");
    }
    if (!round.empty()) notify(lang, round);
    return lang;
}

void set_lang_override(std::optional<std::string_view> lang) {
    std::optional<std::string> next;
    try {
        if (lang) {
            auto code = first_component(*lang);
            if (is_supported(code)) next = std::move(code);
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in set_lang_override");
        next.reset();
    }
    {
        auto& s = state();
        std::lock_guard lock(s.mu);
        s.override_lang = std::move(next);
    }
    get_lang();
}

LangListenerId add_lang_listener(std::function<void(const std::string&)> fn) {
    if (!fn) return 0;
    try {
        auto& s = state();
        std::lock_guard lock(s.mu);
        const auto id = s.next_id++;
        s.listeners.emplace_back(id, std::move(fn));
        return id;
    } catch (...) {
        log_swallowed_exception("adding a language listener failed");
        return 0;
    }
}

void remove_lang_listener(LangListenerId id) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    std::erase_if(s.listeners, [id](const Listener& entry) { return entry.first == id; });
}

void reset_i18n_for_tests() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.table.clear();
    s.override_lang.reset();
    s.last_lang.reset();
    s.listeners.clear();
}

}  // namespace ludra
