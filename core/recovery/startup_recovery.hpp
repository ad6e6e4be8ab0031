// SPDX-License-Identifier: MIT
// Start-up recovery: buffer files left on disk by a capture that never ended
// (a crash, a power cut, a closed program) are offered for saving at the next
// start, and on demand from the settings. Expired files are purged at every
// start. The recovery window itself is drawn by the dialogs layer, which
// installs it with set_recovery_ui(); without it (or without a display) a run
// leaves every file for later and says so in the log.
#pragma once

#include "core/base/logger.hpp"
#include "core/recovery/crash_buffer.hpp"
#include "core/render/renderers.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace ludra {

struct RecoveryCounts {
    int saved = 0;
    int discarded = 0;
    int deferred = 0;
    int purged = 0;
};

// The user's answer: buffer file paths to save, to discard and to keep.
struct RecoveryDecision {
    std::vector<std::filesystem::path> save, discard, later;
};

// conversation id, title, url, messages -> true when at least one file was written.
using RecoverySaveFn = std::function<bool(const std::string& conversation_id, const std::string& title,
                                          const std::string& url, const MessageList& messages)>;
// message, named values.
using RecoveryLogFn = std::function<void(std::string_view message, const LogContext& ctx)>;

// The edition's renderers as the recovery save calls them; an empty pdf means
// PDF output is unavailable.
struct RecoveryRenderers {
    std::function<std::string(const RenderArgs&)> html, md, txt;
    std::function<void(const RenderArgs&, const std::filesystem::path&)> pdf;
};
using SanitizeTitleFn = std::function<std::string(std::string_view title, std::string_view default_title)>;

// One row of the recovery window, texts ready to show.
struct RecoveryRow {
    std::filesystem::path path;
    std::string title;                   // meta title, else the id of a non-pending file, else "(untitled)"
    std::optional<std::string> preview;  // first user message, at most 100 characters + "…"
    std::string meta_line;               // "Started: … / Last update: … / Messages: n"
    std::size_t message_count = 0;
};

// The window layer. show_dialog may throw (logged as "recovery dialog failed").
struct RecoveryUi {
    std::function<RecoveryDecision(BufferManager&, QWidget* parent)> show_dialog;
    std::function<void(const std::string& title, const std::string& body, QWidget* parent)> show_info;
    std::function<bool()> available;  // empty: available when show_dialog is set
};
void set_recovery_ui(RecoveryUi ui);
const RecoveryUi& recovery_ui();

// --- the runs ------------------------------------------------------------------
// platform: "Claude" for this edition (the manager's platform is its lower case).
RecoveryCounts run_startup_recovery(std::string_view platform, QWidget* parent, const RecoverySaveFn& save_fn,
                                    const RecoveryLogFn& log_fn);
// The same on demand (also with the buffer disabled); tells the user when
// nothing is waiting.
RecoveryCounts run_recovery_now(std::string_view platform, QWidget* parent, const RecoverySaveFn& save_fn,
                                const RecoveryLogFn& log_fn);
// Saves, discards and counts what the user decided.
RecoveryCounts process_recovery_decision(BufferManager& manager, const RecoveryDecision& decision,
                                         const RecoverySaveFn& save_fn, const RecoveryLogFn& log_fn);

RecoverySaveFn make_recovery_save_fn(std::filesystem::path default_save_dir, RecoveryRenderers renderers,
                                     SanitizeTitleFn sanitize_title, RecoveryLogFn log_fn);
RecoveryLogFn make_recovery_log_fn(std::function<void(std::string_view, const LogContext&)> warning);

struct RecoveryFunctions {
    RecoverySaveFn save_fn;
    RecoveryLogFn log_fn;
};
// The start-up step of this edition: build both functions, run the recovery
// with platform "Claude" and no parent, and hand the functions back (both
// empty after a failure).
RecoveryFunctions run_claude_startup_recovery(const std::filesystem::path& default_save_dir,
                                              RecoveryRenderers renderers, SanitizeTitleFn sanitize_title,
                                              std::function<void(std::string_view, const LogContext&)> warning);

// For the settings dialog's "Check unsaved logs": the functions of the start-up.
void install_recovery_callbacks(RecoveryFunctions functions);
const RecoveryFunctions& installed_recovery_callbacks();
// run_recovery_now with the installed functions; none when nothing was installed.
std::optional<RecoveryCounts> check_unsaved_logs_now(QWidget* parent);

// --- pieces ---------------------------------------------------------------------
// The manager recovery uses: <local app data>/<Platform>_Ludra/buffer, enabled.
std::unique_ptr<BufferManager> make_recovery_manager(std::string_view platform);
// The third piece of the file name cut at "_", "unknown" when there are fewer.
std::string recovery_conversation_id(const std::filesystem::path& path);
// Last non-empty title and url of the meta records (trimmed).
std::pair<std::string, std::string> recovery_title_and_url(const std::vector<BufferMeta>& meta);
// Restored lines as messages for the renderers (no msg_id).
MessageList recovered_messages(const RestoredBuffer& restored);
// "2025-03-04T051230Z" as local "%Y-%m-%d %H:%M"; unreadable text as it is.
std::string recovery_start_local_text(std::string_view started_at);
std::vector<RecoveryRow> build_recovery_rows(const BufferManager& manager);

}  // namespace ludra
