// SPDX-License-Identifier: MIT
#include "core/recovery/startup_recovery.hpp"

#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/i18n/i18n.hpp"
#include "core/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace ludra {
namespace fs = std::filesystem;

namespace {

// Finds capture buffers left on disk and offers them to the user, once at start-up and again on
// demand. Both runs build a BufferManager for the platform, scan for orphans and pass them to one
// shared step, which asks through the installed window and hands the answer to
// process_recovery_decision. A buffer is purged after a save only when the save function returned
// true, so a failed save leaves it on disk. The window callbacks and the save and log functions
// sit in two function-local statics without a lock, so they have to be installed before a run
// reads them.
RecoveryUi& ui_slot() {
    static RecoveryUi ui;
    return ui;
}
RecoveryFunctions& callbacks_slot() {
    static RecoveryFunctions f;
    return f;
}

void log_to(const RecoveryLogFn& log_fn, std::string_view message, const LogContext& ctx) {
    if (!log_fn) return;
    try {
        log_fn(message, ctx);
    } catch (...) {
        // The recovery log never stops a recovery.
    }
}

bool ui_available() {
    const RecoveryUi& ui = ui_slot();
    if (!ui.show_dialog) return false;
    if (!ui.available) return true;
    try {
        return ui.available();
    } catch (...) {
        return false;  // no way to ask the user: the files stay
    }
}

std::string local_minutes(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // A date with a four-digit year takes 16 characters plus the terminator, so 32 bytes leave
    // room.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Whole number above 0 that is not a boolean.
std::optional<int> auto_delete_days_setting(const SettingsMap& settings) {
    auto it = settings.find("CRASH_BUFFER_AUTO_DELETE_DAYS");
    if (it == settings.end() || it->is_boolean()) return std::nullopt;
    if (it->is_number_integer()) {
        auto v = it->get<long long>();
        // The upper bound keeps the cast to int in range; 0, negative and larger numbers end up as
        // no setting.
        if (v > 0 && v <= 1000000) return static_cast<int>(v);
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // The range test comes first so that the casts stay defined, and NaN fails it too. 30.0
        // gives 30, while 30.5 differs from its truncated 30 and counts as no setting.
        if (d > 0 && d <= 1000000 && d == static_cast<double>(static_cast<long long>(d))) return static_cast<int>(d);
    }
    return std::nullopt;
}

// The environment variable of the same name first (settings are mirrored
// into it at start), then the settings.
bool buffer_enabled(const SettingsMap& settings) {
    // A variable that is set but blank is passed over; any other text decides alone, even when it
    // switches off what the settings switch on.
    if (auto env = get_env("CRASH_BUFFER_ENABLED"); env && !trim(*env).empty()) return is_truthy_text(*env);
    auto it = settings.find("CRASH_BUFFER_ENABLED");
    if (it == settings.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return is_truthy_text(it->get<std::string>());
    return false;
}

// With the empty object there is no auto-delete period, and the buffer counts as disabled unless
// the environment variable enables it.
SettingsMap settings_or_empty() {
    try {
        return load_settings();
    } catch (...) {
        return SettingsMap::object();  // unreadable settings: the defaults
    }
}

// Shows the window and processes the answer; without a window the files stay.
RecoveryCounts offer(BufferManager& manager, std::size_t orphans, QWidget* parent, const RecoverySaveFn& save_fn,
                     const RecoveryLogFn& log_fn, RecoveryCounts counts) {
    if (!ui_available()) {
        log_to(log_fn, "Unsaved logs were left for later: no window can be shown",
               {{"count", std::to_string(orphans)}, {"folder", manager.buffer_dir().string()}});
        // Nothing was decided, so every orphan counts as deferred; the purged number that came in
        // with counts is kept.
        counts.deferred = static_cast<int>(orphans);
        return counts;
    }
    RecoveryDecision decision;
    try {
        decision = ui_slot().show_dialog(manager, parent);
    } catch (const std::exception& e) {
        // A window that throws has decided nothing: no file is touched, and counts goes back as it
        // came in, with deferred still 0.
        log_to(log_fn, "recovery dialog failed", {{"error", e.what()}});
        return counts;
    } catch (...) {
        log_to(log_fn, "recovery dialog failed", {{"error", "unknown"}});
        return counts;
    }
    RecoveryCounts done = process_recovery_decision(manager, decision, save_fn, log_fn);
    // process_recovery_decision starts from fresh counts, so the number purged before the window
    // opened has to be carried over.
    done.purged = counts.purged;
    return done;
}

}  // namespace

// Replaces all the callbacks together; a RecoveryUi with an empty show_dialog sends later runs
// down the "left for later" path.
void set_recovery_ui(RecoveryUi ui) { ui_slot() = std::move(ui); }
const RecoveryUi& recovery_ui() { return ui_slot(); }

std::unique_ptr<BufferManager> make_recovery_manager(std::string_view platform) {
    // " Claude " becomes the platform "claude" but the folder "Claude_Ludra/buffer": only the
    // manager's platform name is lowered.
    const std::string name(trim_view(platform));
    return std::make_unique<BufferManager>(to_lower_ascii(name),
                                           local_app_data_dir() / (name + "_Ludra") / "buffer", true);
}

std::string recovery_conversation_id(const fs::path& path) {
    // "a_b_c_d.x" gives "c" and "a_b.x" gives "unknown". An id that itself holds "_" comes back
    // only up to its first one.
    auto pieces = split(path.stem().string(), '_');
    return pieces.size() >= 3 ? pieces[2] : std::string("unknown");
}

std::pair<std::string, std::string> recovery_title_and_url(const std::vector<BufferMeta>& meta) {
    std::string title, url;
    // Later records win, but a blank value never erases an earlier one: titles "A", "B " and ""
    // give "B". Title and url are tracked apart, so they may come from different records.
    for (const auto& m : meta) {
        if (!trim_view(m.title).empty()) title = trim(m.title);
        if (!trim_view(m.url).empty()) url = trim(m.url);
    }
    return {title, url};
}

MessageList recovered_messages(const RestoredBuffer& restored) {
    MessageList out;
    out.reserve(restored.messages.size());
    for (const auto& line : restored.messages) {
        MessageRecord m = line;
        m.msg_id.reset();
        // A line restored without a role still reaches the renderers with a non-empty one.
        if (trim_view(m.role).empty()) m.role = "message";
        out.push_back(std::move(m));
    }
    return out;
}

std::string recovery_start_local_text(std::string_view started_at) {
    int y, mo, d, h, mi, s;
    char z = 0;
    const std::string text(started_at);
    // The field widths split "051230" into 05, 12 and 30. sscanf ignores whatever follows the "Z"
    // and accepts shorter numbers, so the length is checked as well: the full form has exactly 18
    // characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d%2d%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z' ||
        text.size() != 18)
        return text;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would take them as local time; the shift to
    // local time happens in local_minutes.
    std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return text;
    return local_minutes(t);
}

std::vector<RecoveryRow> build_recovery_rows(const BufferManager& manager) {
    std::vector<RecoveryRow> rows;
    for (const auto& info : manager.scan_orphans()) {
        RecoveryRow row;
        row.path = info.path;
        // Nothing is caught here, so a restore that throws ends the whole list and reaches the
        // caller.
        RestoredBuffer restored = manager.restore(info.path);
        auto [title, url] = recovery_title_and_url(restored.meta);
        if (!title.empty()) row.title = title;
        else if (!info.pending) row.title = info.conversation_id;
        else row.title = t("recovery.untitled");
        for (const auto& m : restored.messages) {
            if (m.role != "user") continue;
            std::u32string text = utf8_to_u32(m.text);
            // The length is taken in code points, so the cut never splits a UTF-8 sequence. A
            // message of exactly 100 stays whole; one of 101 is cut to 100 plus the ellipsis.
            row.preview = text.size() > 100 ? u32_to_utf8(text.substr(0, 100)) + "\u2026" : m.text;
            break;
        }
        // Counts every restored message, not only the user's.
        row.message_count = restored.messages.size();
        row.meta_line = fill(t("recovery.meta_template"), {{"start", recovery_start_local_text(info.started_at)},
                                                           {"mtime", local_minutes(static_cast<std::time_t>(info.mtime))},
                                                           {"count", std::to_string(row.message_count)}});
        rows.push_back(std::move(row));
    }
    return rows;
}

RecoveryCounts process_recovery_decision(BufferManager& manager, const RecoveryDecision& decision,
                                         const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn) {
    RecoveryCounts counts;
    // Without a save function the chosen files are neither touched nor counted.
    if (!decision.save.empty() && save_fn) {
        for (const auto& path : decision.save) {
            const std::string conv_id = recovery_conversation_id(path);
            // One try for each file, so a buffer that fails to restore or save does not keep the
            // others from being saved.
            try {
                RestoredBuffer restored = manager.restore(path);
                auto [title, url] = recovery_title_and_url(restored.meta);
                if (save_fn(conv_id, title, url, recovered_messages(restored))) {
                    // The purge must follow a true result: until then the buffer may be the only
                    // copy of the conversation.
                    manager.purge_path(path);
                    ++counts.saved;
                }
            } catch (const std::exception& e) {
                log_to(log_fn, "recovery save_fn failed", {{"error", e.what()}, {"conv_id", conv_id}});
            } catch (...) {
                log_to(log_fn, "recovery save_fn failed", {{"error", "unknown"}, {"conv_id", conv_id}});
            }
        }
    }
    // Runs after all saves and counts only the paths for which purge_path returned true.
    for (const auto& path : decision.discard)
        if (manager.purge_path(path)) ++counts.discarded;
    counts.deferred = static_cast<int>(decision.later.size());
    return counts;
}

RecoveryCounts run_startup_recovery(std::string_view platform, QWidget* parent, const RecoverySaveFn& save_fn,
                                    const RecoveryLogFn& log_fn) {
    RecoveryCounts counts;
    std::unique_ptr<BufferManager> manager;
    try {
        manager = make_recovery_manager(platform);
    } catch (...) {
        return counts;  // no manager, nothing to offer
    }
    const SettingsMap settings = settings_or_empty();
    // Purging comes before the scan so that expired files are not offered, and before the enabled
    // check so that it also happens with the buffer switched off. Without a valid number of days
    // nothing is purged here.
    if (auto days = auto_delete_days_setting(settings)) {
        manager->set_auto_delete_days(days);
        counts.purged = manager->auto_purge();
    }
    if (!buffer_enabled(settings)) return counts;
    auto orphans = manager->scan_orphans();
    if (orphans.empty()) return counts;
    return offer(*manager, orphans.size(), parent, save_fn, log_fn, counts);
}

// Reads no settings and purges nothing, so purged stays 0 on this path.
RecoveryCounts run_recovery_now(std::string_view platform, QWidget* parent, const RecoverySaveFn& save_fn,
                                const RecoveryLogFn& log_fn) {
    RecoveryCounts counts;
    std::unique_ptr<BufferManager> manager;
    try {
        manager = make_recovery_manager(platform);
    } catch (const std::exception& e) {
        log_to(log_fn, "recovery manager build failed", {{"error", e.what()}});
        return counts;
    }
    auto orphans = manager->scan_orphans();
    if (orphans.empty()) {
        const RecoveryUi& ui = ui_slot();
        if (ui.show_info) {
            try {
                ui.show_info(t("recovery.no_orphans_title"), t("recovery.no_orphans_body"), parent);
            } catch (...) {
                log_to(log_fn, "recovery notice failed", {});
            }
        }
        return counts;
    }
    return offer(*manager, orphans.size(), parent, save_fn, log_fn, counts);
}

// The returned function is never empty, even around an empty warning, so a test for a set log
// function passes and the message is dropped inside.
RecoveryLogFn make_recovery_log_fn(std::function<void(std::string_view, const LogContext&)> warning) {
    return [warning = std::move(warning)](std::string_view message, const LogContext& ctx) {
        if (!warning) return;
        try {
            warning(message, ctx);
        } catch (...) {
            // A failing log function is not the recovery's failure.
        }
    };
}

RecoveryFunctions run_claude_startup_recovery(const fs::path& default_save_dir, RecoveryRenderers renderers,
                                              SanitizeTitleFn sanitize_title,
                                              std::function<void(std::string_view, const LogContext&)> warning) {
    try {
        RecoveryFunctions f;
        // warning is copied, not moved, because the handlers below still need it.
        f.log_fn = make_recovery_log_fn(warning);
        f.save_fn = make_recovery_save_fn(default_save_dir, std::move(renderers), std::move(sanitize_title), f.log_fn);
        run_startup_recovery("Claude", nullptr, f.save_fn, f.log_fn);
        return f;
    } catch (const std::exception& e) {
        if (warning) warning("startup recovery skipped", {{"error", e.what()}});
    } catch (...) {
        if (warning) warning("startup recovery skipped", {{"error", "unknown"}});
    }
    // Once installed, this empty pair makes check_unsaved_logs_now return none.
    return {};
}

void install_recovery_callbacks(RecoveryFunctions functions) { callbacks_slot() = std::move(functions); }
const RecoveryFunctions& installed_recovery_callbacks() { return callbacks_slot(); }

std::optional<RecoveryCounts> check_unsaved_logs_now(QWidget* parent) {
    // A reference into the slot, not a copy: the installed functions must stay in place until the
    // run has returned.
    const RecoveryFunctions& f = callbacks_slot();
    if (!f.save_fn) return std::nullopt;
    return run_recovery_now("Claude", parent, f.save_fn, f.log_fn);
}

}  // namespace ludra
