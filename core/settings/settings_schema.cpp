// SPDX-License-Identifier: MIT
// The table of every known settings key: default, validation, immediate effect.
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace ludra {
using J = nlohmann::ordered_json;

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to a static function object, so that the setter can replace it and the theme
// effect can read it. Both hold hook_mutex() while they touch it. It stays empty until a hook is
// set.
std::function<void(const std::string&)>& theme_hook() {
    static std::function<void(const std::string&)> h;
    return h;
}
std::function<void(const std::string&)>& language_hook() {
    static std::function<void(const std::string&)> h;
    return h;
}

// --- validators ------------------------------------------------------------------
using Validator = std::function<bool(const J&)>;

Validator any_string() {
    return [](const J& v) { return v.is_string(); };
}
// The limit is inclusive and is measured with utf8_length, not in bytes. Empty text passes.
Validator string_max(std::size_t n) {
    return [n](const J& v) { return v.is_string() && utf8_length(v.get_ref<const std::string&>()) <= n; };
}
// Trims for the measurement only: a value of spaces has length 0 and is refused, while " x "
// passes and is stored with its spaces.
Validator string_trimmed_1_to(std::size_t n) {
    return [n](const J& v) {
        if (!v.is_string()) return false;
        auto len = utf8_length(trim(v.get_ref<const std::string&>()));
        return len >= 1 && len <= n;
    };
}
Validator boolean() {
    return [](const J& v) { return v.is_boolean(); };
}
Validator boolean_like() {
    return [](const J& v) {
        if (v.is_boolean()) return true;
        // Integers other than 0 and 1 are refused, and so is 1.0, which is held as a float.
        if (v.is_number_integer()) {
            auto n = v.get<long long>();
            return n == 0 || n == 1;
        }
        if (v.is_string()) {
            auto s = to_lower_ascii(trim(v.get_ref<const std::string&>()));
            return s == "true" || s == "false" || s == "1" || s == "0";
        }
        return false;
    };
}
Validator number() {
    return [](const J& v) { return v.is_number(); };
}
bool parses_as_real(const std::string& text) {
    auto s = trim(text);
    if (s.empty()) return false;
    try {
        std::size_t used = 0;
        std::stod(s, &used);
        // std::stod stops at the first character it cannot use, so the count must cover the whole
        // text: "10mm" uses 2 of 4 characters and is refused. Text with no number at all makes it
        // throw, which ends in false as well.
        return used == s.size();
    } catch (...) {
        log_swallowed_exception("Ignored failure in parses_as_real");
        return false;
    }
}
Validator number_like() {
    return [](const J& v) {
        if (v.is_number()) return true;
        return v.is_string() && parses_as_real(v.get_ref<const std::string&>());
    };
}
Validator object() {
    return [](const J& v) { return v.is_object(); };
}
Validator list() {
    return [](const J& v) { return v.is_array(); };
}
Validator list_of_strings() {
    return [](const J& v) {
        if (!v.is_array()) return false;
        for (const auto& x : v)
            if (!x.is_string()) return false;
        return true;
    };
}

// --- immediate effects -----------------------------------------------------------
std::string bool_01(const J& v) {
    // Text is judged by is_truthy_text and numbers by being non-zero; null, lists and maps end as
    // "0".
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_string()) return is_truthy_text(v.get_ref<const std::string&>()) ? "1" : "0";
    if (v.is_number()) return v.get<double>() != 0 ? "1" : "0";
    return "0";
}

// The key is captured by value because the closure lives on in the static table after this call. A
// boolean goes out as "1" or "0", where setting_env_text would give "True" or "False". Null leaves
// the variable as it was.
std::function<void(const J&)> mirror(const std::string& key) {
    return [key](const J& v) {
        if (v.is_boolean()) set_env(key, bool_01(v));
        else if (!v.is_null()) set_env(key, setting_env_text(v));
    };
}

J str(const char* s) { return J(s); }

}  // namespace

void set_theme_switch_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(hook_mutex());
    theme_hook() = std::move(hook);
}

void set_language_switch_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(hook_mutex());
    language_hook() = std::move(hook);
}

// Shared by the OUTPUT_FORMAT check below and the cleaning steps in settings_store.cpp, so a
// format added here is accepted by both. Entries must be lower case, because update_settings
// lowers its input before comparing.
const std::vector<std::string>& output_format_options() {
    static const std::vector<std::string> opts{"html", "txt", "md", "pdf"};
    return opts;
}

// The lambda runs once, at the first call, and the vector does not change afterwards, so pointers
// to its entries stay valid. The order of the add calls matters: load_settings appends missing
// keys in this order.
const std::vector<SettingsSchemaEntry>& settings_schema() {
    static const std::vector<SettingsSchemaEntry> schema = [] {
        std::vector<SettingsSchemaEntry> s;
        // The default is captured by copy, so each request for it yields a value of its own.
        // Without an on_change argument the function stays empty, which update_settings tests
        // before calling it.
        auto add = [&](const std::string& key, J def, bool immediate, Validator v,
                       std::function<void(const J&)> on_change = {}) {
            s.push_back(SettingsSchemaEntry{key, [def] { return def; }, immediate, std::move(v), std::move(on_change)});
        };
        // Appearance and language.
        add("LUDRA_TTK_THEME", str("flatly"), true,
            [](const J& v) {
                if (!v.is_string()) return false;
                auto t = trim(v.get_ref<const std::string&>());
                return !t.empty() && utf8_length(t) <= 32;
            },
            [](const J& v) {
                std::string theme = v.is_string() ? trim(v.get_ref<const std::string&>()) : "";
                if (theme.empty()) theme = "flatly";
                set_env("LUDRA_TTK_THEME", theme);
                // The hook is copied under the lock and called after its release. The mutex is not
                // recursive, so a hook that registered another hook would otherwise lock up.
                std::function<void(const std::string&)> hook;
                {
                    std::lock_guard lock(hook_mutex());
                    hook = theme_hook();
                }
                try {
                    if (hook) hook(theme);
                } catch (...) {
                    log_swallowed_exception("Ignored failure in settings_schema");
                }
            });
        add("LUDRA_ICON_FONT_FAMILY", str(""), true, string_max(64), mirror("LUDRA_ICON_FONT_FAMILY"));
        add("LUDRA_ICON_TOPMOST_ON", str("\U0001F4CC"), true, string_trimmed_1_to(8), mirror("LUDRA_ICON_TOPMOST_ON"));
        add("LUDRA_ICON_TOPMOST_OFF", str("\U0001F4CD"), true, string_trimmed_1_to(8),
            mirror("LUDRA_ICON_TOPMOST_OFF"));
        add("LUDRA_ICON_COMPACT", str("\u21F2"), true, string_trimmed_1_to(8), mirror("LUDRA_ICON_COMPACT"));
        add("LUDRA_ICON_SETTINGS", str("\uE115"), true, string_trimmed_1_to(8), mirror("LUDRA_ICON_SETTINGS"));
        add("LANGUAGE", str("ja"), true,
            [](const J& v) {
                if (!v.is_string()) return false;
                // Only the part before the first "-" counts, in any case: "en-US" gives "en" and
                // passes, "fr" fails.
                auto head = to_lower_ascii(split(v.get_ref<const std::string&>(), '-')[0]);
                return head == "ja" || head == "en";
            },
            [](const J& v) {
                auto lang = v.is_string() ? v.get<std::string>() : std::string("ja");
                set_env("LANGUAGE", lang);
                std::function<void(const std::string&)> hook;
                {
                    std::lock_guard lock(hook_mutex());
                    hook = language_hook();
                }
                // No catch here, unlike the theme effect: a std::exception from the hook reaches
                // update_settings, which prints a warning.
                if (hook) hook(lang);
            });
        add("DIALOG_TOPMOST", J(true), true,
            [](const J& v) {
                if (v.is_boolean()) return true;
                if (!v.is_string()) return false;
                auto s = to_lower_ascii(trim(v.get_ref<const std::string&>()));
                // The text "1" passes, but the number 1 has already been turned away as a
                // non-string.
                for (const char* ok : {"1", "0", "true", "false", "yes", "no", "on", "off"})
                    if (s == ok) return true;
                return false;
            },
            [](const J& v) { set_env("DIALOG_TOPMOST", bool_01(v)); });
        // Output formats and folders.
        add("OUTPUT_FORMAT", J::array({"html"}), true,
            [](const J& v) {
                if (!v.is_array()) return false;
                const auto& opts = output_format_options();
                for (const auto& x : v) {
                    if (!x.is_string()) return false;
                    // The comparison is exact, so "HTML" would fail; update_settings trims and
                    // lowers the items before this check sees them. An empty list passes.
                    if (std::find(opts.begin(), opts.end(), x.get<std::string>()) == opts.end()) return false;
                }
                return true;
            },
            [](const J& v) {
                std::vector<std::string> items;
                if (v.is_array())
                    for (const auto& x : v)
                        if (x.is_string()) items.push_back(x.get<std::string>());
                // The variable has a final S that the key lacks, so mirror would not do here. The
                // list ["html","pdf"] becomes "html,pdf".
                set_env("OUTPUT_FORMATS", join(items, ","));
            });
        add("HTML_STYLE", str("modern"), true,
            [](const J& v) { return v.is_string() && (v.get<std::string>() == "modern" || v.get<std::string>() == "simple"); },
            mirror("HTML_STYLE"));
        add("HTML_FONT_FAMILY", str(""), true, string_max(256), mirror("HTML_FONT_FAMILY"));
        add("SAVE_DIRECTORY", str(""), true, any_string(), mirror("SAVE_DIRECTORY"));
        add("USE_LUDRA_LOG_SUBFOLDER", J(true), false, boolean());
        for (const char* k : {"HTML_SAVE_DIRECTORY", "TXT_SAVE_DIRECTORY", "MD_SAVE_DIRECTORY", "PDF_SAVE_DIRECTORY"})
            add(k, str(""), false, any_string());
        for (const char* k : {"USE_HTML_SUBFOLDER", "USE_TXT_SUBFOLDER", "USE_MD_SUBFOLDER", "USE_PDF_SUBFOLDER"})
            add(k, J(true), false, boolean_like());
        for (const char* k : {"USE_PROJECT_SUBFOLDER", "USE_TEMPORARY_CHAT_SUBFOLDER", "USE_GROUP_CHAT_SUBFOLDER"})
            add(k, J(false), false, boolean_like());
        // number() takes JSON numbers and refuses the text "30"; the PDF sizes further down use
        // number_like() and take both.
        add("OUTPUT_RETENTION_DAYS", J(30), false, number());
        add("OUTPUT_MAX_GB", J(5), false, number());
        add("BATCH_SAVE", J(true), true, boolean(), [](const J& v) { set_env("BATCH_SAVE", bool_01(v)); });
        add("SAVE_BATCH", J(true), false, boolean());
        add("MULTI_SAVE", J(true), false, boolean());
        // PDF page and fonts.
        add("PDF_PAGE_SIZE", str("A4"), false, any_string());
        add("PDF_LANDSCAPE", J(false), false, boolean_like());
        add("PDF_MARGIN_MM", J(20.0), false, number_like());
        add("PDF_BODY_FONT_SIZE", J(10), false, number_like());
        add("PDF_TITLE_FONT_SIZE", J(14), false, number_like());
        add("PDF_HEADER_FONT_SIZE", J(11), false, number_like());
        add("PDF_LINE_SPACING_MM", J(5.0), false, number_like());
        add("PDF_TTF_PATH", str(""), false, any_string());
        // Title, date, time and tags.
        add("TITLE_PARTS", str("date,time,project,title"), true, string_max(512), mirror("TITLE_PARTS"));
        // update_settings passes the value through normalize_title_separator before this check,
        // and that cuts it at the same 16, so longer text is shortened, not refused.
        add("TITLE_SEPARATOR", str("_"), true, string_max(16), mirror("TITLE_SEPARATOR"));
        add("DATE_FORMAT", str("%Y_%m_%d"), true, string_max(64), mirror("DATE_FORMAT"));
        add("TIME_FORMAT", str("%H%M%S"), true, string_max(32), mirror("TIME_FORMAT"));
        add("DATE_SEPARATOR", str("_"), true, string_max(8), mirror("DATE_SEPARATOR"));
        add("TIME_SEPARATOR", str(""), true, string_max(8), mirror("TIME_SEPARATOR"));
        add("TITLE_CONFIRM", J(false), false, boolean_like());
        add("TITLE_DEBUG", J(false), false, boolean());
        add("TAG_LIST", J::array(), false, list_of_strings());
        // Null means that no choice was stored: enabled_tags_setting then falls back to TAG_LIST.
        // An empty list is a choice of its own and enables no tag.
        add("TAG_ENABLED", J(nullptr), false, [](const J& v) { return v.is_null() || list_of_strings()(v); });
        add("TAG_PATTERN", str("{tag}"), false, [](const J& v) {
            return v.is_string() && v.get_ref<const std::string&>().find("{tag}") != std::string::npos &&
                   utf8_length(v.get_ref<const std::string&>()) <= 64;
        });
        add("TAG_JOINER", str(""), false, string_max(16));
        add("TAG_POSITION", str("head"), false, [](const J& v) {
            if (!v.is_string()) return false;
            // Case is ignored but spaces are not: "Tail" passes, " tail" fails. The text is stored
            // as it was given.
            auto s = to_lower_ascii(v.get<std::string>());
            return s == "head" || s == "tail";
        });
        add("TAG_APPLY_TO_FILENAME", J(true), false, boolean());
        add("TAG_APPLY_TO_BODY_TITLE", J(false), false, boolean());
        add("SELECTION_ORDER", J::array(), false, list());
        // Body header of saved files.
        for (const char* k : {"BODY_INCLUDE_TIMESTAMP", "BODY_INCLUDE_URL", "BODY_INCLUDE_TAGS", "BODY_INCLUDE_MESSAGE_TIME"})
            add(k, J(false), true, boolean(), mirror(k));
        // Crash buffer.
        add("CRASH_BUFFER_ENABLED", J(false), false, boolean());
        // Null is the default and stays allowed; otherwise the value must be a whole number above
        // zero, so 0 and 1.5 are refused.
        add("CRASH_BUFFER_AUTO_DELETE_DAYS", J(nullptr), false,
            [](const J& v) { return v.is_null() || (v.is_number_integer() && v.get<long long>() > 0); });
        // Window and last-page state.
        add("LAST_URL", str(""), false, any_string());
        add("LAST_SCROLL_Y", J(0), false, number());
        add("WINDOW_GEOMETRIES", J::object(), false, object());
        add("WINDOW_STATES", J::object(), false, object());
        add("LAST_WINDOW_GEOM", J::object(), false, object());
        add("CANCEL_NOTIFY", J(false), false, boolean());
        // Browser.
        add("CHROME_USER_DATA_DIR", str(""), false, any_string());
        add("CHROME_PROFILE", str(""), false, any_string());
        add("AUTO_CLEAN_CHROME_CACHE", J(true), false, boolean());
        add("CLEAN_CHROME_CACHE", J(false), false, boolean());
        add("CHROME_CACHE_WARN_GB", J(0.3), false, number());
        add("HEADLESS", J(false), false, boolean());
        add("USER_AGENT", str(""), false, any_string());
        add("CUSTOM_UA", str(""), false, any_string());
        // Update check.
        add("UPDATE_CHECK_ENABLED", J(false), false, boolean());
        add("UPDATE_NOTICE_DISMISSED_VERSION", str(""), false, any_string());
        add("UPDATE_CHECK_LAST_CHECKED_AT", str(""), false, any_string());
        return s;
    }();
    return schema;
}

// Scans the table in order and compares the key exactly, case included. The pointer leads into the
// static table; an unknown key gives nullptr, which callers must test for.
const SettingsSchemaEntry* find_schema_entry(std::string_view key) {
    for (const auto& e : settings_schema())
        if (e.key == key) return &e;
    return nullptr;
}

bool is_known_key(std::string_view key) { return find_schema_entry(key) != nullptr; }

}  // namespace ludra
