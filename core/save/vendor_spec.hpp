// SPDX-License-Identifier: MIT
// The records that carry an edition's configuration and the save pipeline's
// dependencies: VendorSpec, BridgeContext, SaveContext, BridgeSaveSession and
// the runtime flags. Edition-specific and window operations are injected as
// functions; an absent optional operation makes its step a no-op.
#pragma once

#include "core/bridge/extension_bridge.hpp"
#include "core/render/renderers.hpp"
#include "core/settings/settings_store.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

class LocalReceiver;
class ExtensionBridgeState;

// Thrown by a PDF renderer when the PDF facility cannot be used.
class PdfUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runtime flags shared by start-up, the loop, the save pipeline and the import.
struct RuntimeFlags {
    std::atomic<bool> tab_closed{false};
};

struct TitlePromptRequest {
    std::string proposed_name;
    std::optional<int> message_count;
    std::optional<int> captured_images;
    std::optional<int> total_images;
};
struct TitlePromptResult {
    bool accepted = false;
    std::string new_name;
};

// kind: "showinfo", "showwarning", "showerror".
using MessageBoxOp = std::function<void(const std::string& kind, const std::string& title, const std::string& message)>;
using RenderTextOp = std::function<std::string(const RenderArgs&)>;
using RenderPdfOp = std::function<void(const RenderArgs&, const std::filesystem::path&)>;

// Outcome of the save-pending wait.
struct SavePendingResult {
    std::string kind;  // "open", "timeout", "error"
    std::shared_ptr<const nlohmann::json> snapshot;
    std::string reason;
};
using WidgetActionSource = std::function<std::vector<ReceiverEvent>()>;

struct VendorSpec {
    std::string vendor_name;
    std::string package_name;
    std::string default_title;
    std::string conv_id_regex;
    std::string crash_buffer_subdir;
    std::string crash_buffer_name;
    bool capability_realtime = true;
    bool capability_toggle_topmost = true;
    double bridge_runtime_max_age_seconds = 8.5;
    double bridge_action_max_age_seconds = 2.5;
    double realtime_bridge_request_timeout_seconds = 7.0;
    double extension_snapshot_timeout_seconds = 25.0;
    bool enable_synth_index_reset = true;

    std::function<void()> show_settings_panel;
    std::function<void()> show_pdf_dependency_warning;
    std::function<void()> show_save_complete_notice;
    std::function<void()> show_bridge_extension_disabled_dialog;
    std::function<TitlePromptResult(const TitlePromptRequest&)> confirm_title_prompt;
    std::function<std::optional<std::string>()> get_last_selected_tags_formatted;
    RenderTextOp render_markdown, render_html, render_text;
    RenderPdfOp render_pdf;  // empty when unavailable
    bool have_pdf = false;
    std::function<SettingsMap()> settings_store_load;
    std::function<std::filesystem::path(const std::filesystem::path&)> current_save_dir_impl;
    std::function<std::optional<std::filesystem::path>()> default_local_extension_dir;

    // Window operations of the save road; empty ones run headless.
    // Runs `work` on the save worker behind the saving indicator and returns
    // when it has ended; rethrows its failure.
    std::function<void(const std::function<void()>& work, const std::string& title_key, const std::string& body_key)>
        run_with_saving_dialog;
    std::function<SavePendingResult(const WidgetActionSource& source, const std::vector<ReceiverEvent>& first,
                                    int limit_ms, int min_display_ms)>
        show_save_pending_dialog;
    std::function<void()> lift_all_dialog_roots;
    std::function<void(bool topmost)> apply_topmost_to_all;
    std::function<void()> show_no_messages_notice;
    // Realtime and scroll capture (absent: those modes tell the user nothing is available).
    std::function<std::optional<bool>(struct BridgeSaveSession&, const struct BridgeContext&)> acquire_realtime_snapshot;
    std::function<std::optional<bool>(struct BridgeSaveSession&, const struct BridgeContext&)> acquire_scroll_snap_snapshot;
};

struct BridgeContext {
    std::shared_ptr<LocalReceiver> receiver;
    ExtensionBridgeState* bridge_state = nullptr;
    RuntimeFlags* bridge_runtime = nullptr;
    bool external_extension_mode = true;
    double runtime_max_age = 8.5;
    double action_max_age = 2.5;
    double realtime_request_timeout = 7.0;
    double snapshot_timeout = 2.5;
    std::string default_title;
    std::function<void(const std::string&)> persist_last_url;
    std::function<void(const std::string&)> sync_last_url_from_page;
    MessageBoxOp show_ui_messagebox;
    std::function<void()> show_bridge_extension_disabled_dialog;
    std::function<void()> show_extension_setup_guide_if_needed;
    std::function<bool(std::string_view)> is_restorable_chat_url;
    std::function<std::optional<std::filesystem::path>()> default_local_extension_dir;
    std::function<bool()> profile_has_installed_bridge_extension;
    std::optional<std::filesystem::path> local_extension_dir;
    // Polling step of every wait (seconds).
    double poll_step = 0.15;
};

struct SaveContext {
    std::function<bool(std::string_view)> is_temporary_chat_url;
    std::function<std::optional<std::string>(std::string_view)> detect_project_from_title;
    std::function<void()> show_pdf_dependency_warning;
    std::function<TitlePromptResult(const TitlePromptRequest&)> confirm_title_prompt;
    RenderTextOp render_markdown, render_html, render_text;
    RenderPdfOp render_pdf;
    bool have_pdf = false;
    std::function<std::filesystem::path()> current_save_dir;
    std::function<void(const std::filesystem::path&)> ensure_dir;
};

// Mutable state of one save.
struct BridgeSaveSession {
    std::optional<SnapshotPayload> snapshot_payload;
    std::string snapshot_floor_received_at;
    std::string last_logged_bridge_status_key;
    bool external_status_retry_attempted = false;
    bool bridge_ready_for_prompt = false;
    double bridge_ready_last_seen_monotonic = 0;
};

// Monotonic seconds.
double monotonic_seconds();
// Creates a folder with its parents; failures ignored.
void ensure_dir(const std::filesystem::path& dir);

}  // namespace ludra
