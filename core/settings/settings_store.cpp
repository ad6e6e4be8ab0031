// SPDX-License-Identifier: MIT
#include "core/settings/settings_store.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Reads, repairs, checks and writes the settings file, and finds the folder it lives in.
// load_settings first runs the one-time merge of older installs, then corrects single values,
// fills gaps from the schema and saves if something was repaired. update_settings loads, checks
// each change, saves, and then runs the effects of the changed keys, with one recursive mutex held
// throughout. SettingsSnapshot keeps one loaded map and converts its values on request; the free
// setting_ functions load a new snapshot for each call.
fs::path expand_home(const std::string& p) {
    // Joined as strings because the rest of "~/x" is "/x", a rooted path that the / operator would
    // put in place of the home folder.
    if (!p.empty() && p[0] == '~') return user_home_dir().string() + p.substr(1);
    return p;
}

std::string current_tool_id() { return tool_registered() ? tool_id() : "Claude_Ludra"; }

std::string dump_json(const J& j) {
    // Invalid UTF-8 is written as U+FFFD instead of making dump throw, so one bad text cannot stop
    // a save.
    return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

std::optional<J> parse_object_file(const fs::path& p) {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    try {
        auto j = J::parse(*text);
        if (!j.is_object()) return std::nullopt;
        return j;
    } catch (...) {
        log_swallowed_exception("Ignored failure in parse_object_file");
        return std::nullopt;
    }
}

// Full-width forms of the characters that cannot stand in file names.
std::string fullwidth_substitute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Working byte by byte suits UTF-8 here, because the bytes of longer characters are all
        // 0x80 or above and match no case.
        switch (c) {
            case '/': out += "\uFF0F"; break;
            case '\\': out += "\uFF3C"; break;
            case ':': out += "\uFF1A"; break;
            case '*': out += "\uFF0A"; break;
            case '?': out += "\uFF1F"; break;
            case '"': out += "\uFF02"; break;
            case '<': out += "\uFF1C"; break;
            case '>': out += "\uFF1E"; break;
            case '|': out += "\uFF5C"; break;
            default: out += c;
        }
    }
    return out;
}

std::string value_text(const J& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Follows the look of Python's str(): a plain string stays bare, one inside a list or map gets
// quotes. The list ["a",true,null] becomes ['a', True, None].
std::string python_repr(const J& v, bool nested) {
    if (v.is_string()) return nested ? "'" + v.get<std::string>() + "'" : v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) {
        std::ostringstream ss;
        double d = v.get<double>();
        ss << d;
        auto s = ss.str();
        // A whole float prints without a point, so 20.0 comes out as "20" and gets ".0" back. Text
        // with an exponent is left alone.
        if (s.find_first_of(".eE") == std::string::npos) s += ".0";
        return s;
    }
    if (v.is_array()) {
        std::vector<std::string> parts;
        for (const auto& x : v) parts.push_back(python_repr(x, true));
        return "[" + join(parts, ", ") + "]";
    }
    std::vector<std::string> parts;
    for (auto it = v.begin(); it != v.end(); ++it) parts.push_back("'" + it.key() + "': " + python_repr(it.value(), true));
    return "{" + join(parts, ", ") + "}";
}

// OUTPUT_FORMAT as read from the file.
J normalise_output_format_on_read(const J* v) {
    const auto& opts = output_format_options();
    auto allowed = [&](const std::string& s) { return std::find(opts.begin(), opts.end(), s) != opts.end(); };
    J out = J::array();
    if (v && v->is_string()) {
        for (auto& piece : split(v->get<std::string>(), ',')) {
            auto p = to_lower_ascii(trim(piece));
            if (!p.empty() && allowed(p)) out.push_back(p);
        }
    } else if (v && v->is_array()) {
        for (const auto& x : *v)
            if (x.is_string() && allowed(x.get<std::string>())) out.push_back(x);
    }
    // An empty list saved by update_settings thus reads back as ["html"] too.
    if (out.empty()) out = J::array({"html"});
    return out;
}

// A list's texts, or one text split at line breaks and commas; each
// trimmed, empty ones dropped.
std::vector<std::string> tag_texts(const J& v) {
    std::vector<std::string> out;
    auto add = [&](std::string piece) {
        piece = trim(piece);
        if (!piece.empty()) out.push_back(std::move(piece));
    };
    if (v.is_array()) {
        for (const auto& item : v)
            if (!item.is_null()) add(value_text(item));
    } else if (v.is_string()) {
        std::string text = replace_all(replace_all(v.get<std::string>(), "\r\n", "\n"), "\r", "\n");
        for (auto& piece : split(replace_all(std::move(text), ",", "\n"), '\n')) add(std::move(piece));
    }
    return out;
}

// Older files lack TAG_ENABLED (or hold a text or a map): it becomes the
// explicit list it stands for, once, so that the settings window and the
// saves read the same tags from then on.
bool migrate_tag_enabled(J& file) {
    auto it = file.find("TAG_ENABLED");
    if (it != file.end() && it->is_array()) return false;
    const bool missing = it == file.end() || it->is_null();
    // Storing an empty list here would switch off tags added later. While the key stays null,
    // enabled_tags_setting falls back to TAG_LIST and they count as enabled.
    if (missing && tag_list_setting(file).empty()) return false;  // nothing to enable yet
    // Worked out before the assignment, because it reads the old TAG_ENABLED from the same object.
    const std::vector<std::string> enabled = enabled_tags_setting(file);
    file["TAG_ENABLED"] = J(enabled);
    log_info("TAG_ENABLED stored as the list it stood for", {{"tags", join(enabled, ", ")}});
    return true;
}

}  // namespace

std::vector<std::string> tag_list_setting(const SettingsMap& settings) {
    if (!settings.is_object()) return {};
    auto it = settings.find("TAG_LIST");
    return it == settings.end() ? std::vector<std::string>{} : tag_texts(*it);
}

std::vector<std::string> enabled_tags_setting(const SettingsMap& settings) {
    if (!settings.is_object()) return {};
    auto it = settings.find("TAG_ENABLED");
    // A list is final even when empty: no tag is enabled then. Blank text and null go on to the
    // full TAG_LIST instead.
    if (it != settings.end() && it->is_array()) return tag_texts(*it);
    if (it != settings.end() && it->is_string() && !trim(it->get<std::string>()).empty()) return tag_texts(*it);
    std::vector<std::string> tags = tag_list_setting(settings);
    if (it != settings.end() && it->is_object()) {
        // {"tag": false, ...}: every tag not switched off.
        std::erase_if(tags, [&](const std::string& tag) {
            // A tag that the map lacks, or holds with something other than false, stays on: tags a
            // and b with {"a": false} give b.
            auto v = it->find(tag);
            return v != it->end() && v->is_boolean() && !v->get<bool>();
        });
    }
    return tags;
}

bool is_test_mode() {
    try {
        if (env_truthy("LUDRA_TEST_MODE")) return true;
        std::error_code ec;
        return fs::exists(app_dir() / ".test", ec);
    } catch (...) {
        log_swallowed_exception("Ignored failure in is_test_mode");
        return false;
    }
}

// A variable that is set but empty counts as unset, since joining it with the id would give a
// relative path.
fs::path shared_data_dir() {
    auto id = current_tool_id();
    if (auto v = get_env("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v) / id;
    if (auto v = get_env("APPDATA"); v && !v->empty()) return fs::path(*v) / id;
    return platform::fallback_data_dir(id);
}

fs::path data_dir() {
    auto id = current_tool_id();
    // The order of preference is the id's own _DATA_DIR variable, the portable folder, the test
    // folder, then the shared one. An override or a portable install therefore also wins in test
    // mode.
    if (auto v = get_env(id + "_DATA_DIR")) {
        auto t = trim(*v);
        if (!t.empty()) return expand_home(t);
    }
    std::error_code ec;
    auto app = app_dir();
    if (fs::exists(app / ".portable", ec)) return app / "user_data";
    auto shared = shared_data_dir();
    if (is_test_mode()) return shared / "test";
    return shared;
}

fs::path settings_path() { return data_dir() / "settings.json"; }
fs::path settings_save_path() { return data_dir() / "settings.json"; }

// Replaces before it cuts, so the limit applies to the final text. A second pass changes nothing,
// which matters because loading, updating and saving each apply it.
std::string normalize_title_separator(std::string_view value) {
    return utf8_prefix(fullwidth_substitute(value), 16);
}

std::string translate_fs_chars(std::string_view text) {
    try {
        return fullwidth_substitute(text);
    } catch (...) {
        log_swallowed_exception("Ignored failure in translate_fs_chars");
        return std::string(text);
    }
}

std::string setting_env_text(const J& value) { return python_repr(value, false); }

void migrate_legacy_settings_if_needed() {
    try {
        if (is_test_mode()) return;
        auto shared = shared_data_dir();
        std::error_code ec;
        // The merge is meant for the shared folder, so nothing is touched when the data folder
        // lies elsewhere. weakly_canonical lets two spellings of one folder compare equal.
        auto resolved_data = fs::weakly_canonical(data_dir(), ec);
        auto resolved_shared = fs::weakly_canonical(shared, ec);
        if (resolved_data != resolved_shared) return;
        auto marker = shared / ".settings_migrated";
        if (fs::exists(marker, ec)) return;

        std::optional<fs::path> newest;
        fs::file_time_type newest_time{};
        auto installs = shared / "installs";
        if (fs::is_directory(installs, ec)) {
            for (const auto& e : fs::directory_iterator(installs, ec)) {
                auto candidate = e.path() / "settings.json";
                std::error_code ec2;
                if (!fs::is_regular_file(candidate, ec2)) continue;
                auto t = fs::last_write_time(candidate, ec2);
                if (ec2) continue;
                if (!newest || t > newest_time) {
                    newest = candidate;
                    newest_time = t;
                }
            }
        }
        fs::create_directories(shared, ec);
        if (newest) {
            auto legacy = parse_object_file(*newest);
            if (legacy && !legacy->empty()) {
                // Starts from the old values and lays the current ones over them, so the old
                // install just fills gaps: {"A":1,"B":2} under {"B":3} gives A 1 and B 3.
                J merged = *legacy;
                if (auto current = parse_object_file(shared / "settings.json"))
                    for (auto it = current->begin(); it != current->end(); ++it) merged[it.key()] = it.value();
                write_file_atomic(shared / "settings.json", dump_json(merged), shared / "settings.json.migrating",
                                  FileAccess::Private);
            }
        }
        // Written last, and also when no old settings were found, so that the scan is not
        // repeated.
        write_file_atomic(marker, "PL-131\n");
    } catch (...) {
        // Tried again at the next read: the marker is written only on success.
    }
}

// A missing or broken file is no error: work starts from an empty object, and the defaults fill
// it. Keys the schema does not know are kept.
SettingsMap load_settings() {
    migrate_legacy_settings_if_needed();
    J file = J::object();
    if (auto parsed = parse_object_file(settings_path())) file = std::move(*parsed);

    // Set for repaired values alone. Cleaned output formats and filled defaults do not set it, so
    // they reach the disk with the next save.
    bool rewrite = false;
    // A missing OUTPUT_FORMAT gets the default below, in schema order.
    if (auto it = file.find("OUTPUT_FORMAT"); it != file.end()) *it = normalise_output_format_on_read(&*it);
    if (auto it = file.find("TITLE_SEPARATOR"); it != file.end() && it->is_string()) {
        auto v = it->get<std::string>();
        // Must run before normalize_title_separator, which would turn "/" into its full-width form
        // instead of "_".
        if (v == "/" || v == "\uFF0F") {
            *it = "_";
            rewrite = true;
        }
    }
    if (auto it = file.find("DATE_FORMAT"); it != file.end() && it->is_string() && it->get<std::string>() == "%Y/%m/%d") {
        *it = "%Y_%m_%d";
        rewrite = true;
    }
    if (migrate_tag_enabled(file)) rewrite = true;
    J result = file;
    for (const auto& entry : settings_schema()) {
        auto it = result.find(entry.key);
        if (it == result.end() || it->is_null()) result[entry.key] = entry.make_default();
    }
    {
        auto& sep = result["TITLE_SEPARATOR"];
        std::string before = sep.is_string() ? sep.get<std::string>() : value_text(sep);
        std::string after = normalize_title_separator(before);
        if (!sep.is_string() || after != before) {
            sep = after;
            rewrite = true;
        }
    }
    // Stores the whole result, defaults included. If that fails, the caller still gets the
    // repaired map, and the next load repairs again.
    if (rewrite) {
        try {
            save_settings(result);
        } catch (...) {
            log_swallowed_exception("Ignored failure in load_settings");
        }
    }
    return result;
}

namespace {
// One writer at a time in this process: the save worker and the main thread
// both write (the last address, the pin toggle); each read-change-write of
// update_settings holds it throughout.
std::recursive_mutex& writer_mutex() {
    // Recursive because update_settings holds the lock while load_settings and save_settings may
    // take it again on the same thread; a plain mutex would block there.
    static std::recursive_mutex m;
    return m;
}
}  // namespace

// Does not validate: the map passed in replaces the whole file. The separator is corrected in a
// copy, so the caller's map keeps its own text.
void save_settings(const SettingsMap& map) {
    std::lock_guard lock(writer_mutex());
    try {
        auto target = settings_save_path();
        fs::create_directories(target.parent_path());
        J copy = map;
        if (auto it = copy.find("TITLE_SEPARATOR"); it != copy.end())
            *it = normalize_title_separator(it->is_string() ? it->get<std::string>() : value_text(*it));
        write_file_atomic(target, dump_json(copy), {}, FileAccess::Private);  // a temporary name of its own
    } catch (const std::exception& e) {
        std::printf("[ERROR] save_settings failed: %s\n", e.what());
        std::fflush(stdout);
        throw;
    }
}

// All or nothing: changes gather in a local map, so one refused value throws before any of them is
// saved or takes effect. Unknown keys are skipped without an error.
SettingsMap update_settings(const SettingsMap& partial) {
    std::lock_guard lock(writer_mutex());
    J current = load_settings();
    if (!partial.is_object()) return current;
    std::vector<std::string> changed;
    for (auto it = partial.begin(); it != partial.end(); ++it) {
        const auto* entry = find_schema_entry(it.key());
        if (!entry) continue;
        J value = it.value();
        if (it.key() == "OUTPUT_FORMAT" && value.is_array()) {
            // Unknown and repeated formats are dropped after trimming and lowering: ["
            // PDF","doc","pdf"] ends as ["pdf"].
            J cleaned = J::array();
            const auto& opts = output_format_options();
            for (const auto& x : value) {
                if (!x.is_string()) {
                    cleaned.push_back(x);  // left for the validator to refuse
                    continue;
                }
                auto s = to_lower_ascii(trim(x.get<std::string>()));
                if (std::find(opts.begin(), opts.end(), s) == opts.end()) continue;
                if (std::find(cleaned.begin(), cleaned.end(), J(s)) != cleaned.end()) continue;
                cleaned.push_back(s);
            }
            value = std::move(cleaned);
        }
        // Null is left alone so that the validator refuses it; value_text would turn it into an
        // empty separator, which is allowed.
        if (it.key() == "TITLE_SEPARATOR" && !value.is_null())
            value = normalize_title_separator(value.is_string() ? value.get<std::string>() : value_text(value));
        if (entry->validator && !entry->validator(value))
            throw std::invalid_argument("Invalid value for " + it.key() + ": " + value_text(value));
        // An equal value causes neither a write nor an effect; 5 and 5.0 compare equal here.
        if (current[it.key()] != value) {
            current[it.key()] = value;
            if (std::find(changed.begin(), changed.end(), it.key()) == changed.end()) changed.push_back(it.key());
        }
    }
    if (!changed.empty()) {
        save_settings(current);
        for (const auto& key : changed) {
            const auto* entry = find_schema_entry(key);
            if (!entry || !entry->immediate_apply || !entry->on_change) continue;
            // An effect that throws a std::exception does not stop the others, and its value stays
            // saved. The writer lock is still held, so an effect may call back into this code on
            // its own thread but must not wait for another thread that saves settings.
            try {
                entry->on_change(current[key]);
            } catch (const std::exception& e) {
                std::printf("[WARN] on_change(%s) failed: %s\n", key.c_str(), e.what());
                std::fflush(stdout);
            }
        }
    }
    return current;
}

// Returns the value as stored, after normalising: ":" for TITLE_SEPARATOR comes back full-width.
// An unknown key gives nullopt, a refused value throws.
std::optional<SettingsMap> apply_setting(std::string_view key, const SettingsMap& value) {
    J partial = J::object();
    partial[std::string(key)] = value;
    J result = update_settings(partial);
    if (!is_known_key(key)) return std::nullopt;
    return result[std::string(key)];
}

// --- typed readers ------------------------------------------------------------------

SettingsSnapshot::SettingsSnapshot() : map_(std::make_shared<SettingsMap>(J::object())) {}
SettingsSnapshot::SettingsSnapshot(SettingsMap map) : map_(std::make_shared<SettingsMap>(std::move(map))) {
    if (!map_->is_object()) *map_ = J::object();
}

// Holds the values of one moment: later updates do not show in it. If loading throws, the snapshot
// is empty, and the readers report keys as unset rather than giving schema defaults.
std::shared_ptr<const SettingsSnapshot> SettingsSnapshot::load() {
    try {
        return std::make_shared<const SettingsSnapshot>(load_settings());
    } catch (...) {
        log_swallowed_exception("Settings could not be read; defaults apply");
        return std::make_shared<const SettingsSnapshot>();
    }
}

// The pointer leads into map_ and must not outlive it. Null and missing look the same to the
// readers.
const SettingsMap* SettingsSnapshot::stored(std::string_view key) const {
    auto it = map_->find(std::string(key));
    if (it == map_->end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> SettingsSnapshot::text(std::string_view key) const {
    const auto* v = stored(key);
    if (!v || v->is_array() || v->is_object()) return std::nullopt;
    if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
    return value_text(*v);
}

std::optional<bool> SettingsSnapshot::boolean(std::string_view key) const {
    const auto* v = stored(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) return is_truthy_text(v->get<std::string>());
    if (v->is_number()) return v->get<double>() != 0;
    return std::nullopt;
}

std::optional<double> SettingsSnapshot::number(std::string_view key) const {
    const auto* v = stored(key);
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        auto s = trim(v->get<std::string>());
        try {
            std::size_t used = 0;
            double d = std::stod(s, &used);
            // The whole text must be used: "12px" stops after 2 of 4 characters and counts as
            // unset.
            if (used == s.size()) return d;
        } catch (const std::exception&) {
            // not a number: treated as unset
        }
    }
    return std::nullopt;
}

// An empty list is returned as such, distinct from the nullopt for a key that holds no list. Items
// that are not text are dropped.
std::optional<std::vector<std::string>> SettingsSnapshot::string_list(std::string_view key) const {
    const auto* v = stored(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& x : *v)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

// The environment comes first, then the stored value, then the fallback. Keys with a mirror effect
// write the variable of the same name, so a changed setting shows up here without a new snapshot.
bool SettingsSnapshot::env_or_bool(std::string_view key, bool fallback) const {
    if (auto e = get_env(std::string(key))) return is_truthy_text(*e);
    if (auto s = boolean(key)) return *s;
    return fallback;
}

std::string SettingsSnapshot::env_or_text(std::string_view key, std::string_view fallback) const {
    if (auto e = get_env(std::string(key))) return trim(*e);
    if (auto s = text(key)) return trim(*s);
    return std::string(fallback);
}

// Each call reads the file again, migration check included; code that needs several values should
// take one SettingsSnapshot.
std::optional<std::string> setting_text(std::string_view key) { return SettingsSnapshot::load()->text(key); }
std::optional<bool> setting_bool(std::string_view key) { return SettingsSnapshot::load()->boolean(key); }
std::optional<double> setting_number(std::string_view key) { return SettingsSnapshot::load()->number(key); }
std::optional<std::vector<std::string>> setting_string_list(std::string_view key) {
    return SettingsSnapshot::load()->string_list(key);
}

bool env_or_setting_bool(std::string_view key, bool fallback) {
    // Asked before loading, so that a set variable saves reading the file.
    if (auto e = get_env(std::string(key))) return is_truthy_text(*e);
    return SettingsSnapshot::load()->env_or_bool(key, fallback);
}

std::string env_or_setting_text(std::string_view key, std::string_view fallback) {
    if (auto e = get_env(std::string(key))) return trim(*e);
    return SettingsSnapshot::load()->env_or_text(key, fallback);
}

}  // namespace ludra
