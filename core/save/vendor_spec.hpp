// SPDX-License-Identifier: MIT
// The records that carry an edition and the save pipeline's dependencies:
// VendorSpec (edition data, render services, screen operations, capture
// modes), BridgeContext and SaveContext (what the snapshot and the writing
// steps use, by reference to the edition's parts), BridgeSaveSession and the
// runtime flags.
#pragma once

#include "core/base/clock.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/save/edition.hpp"
#include "core/save/render_services.hpp"
#include "core/save/ui_operations.hpp"
#include "core/settings/settings_store.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

class LocalReceiver;
class ExtensionBridgeState;
struct BridgeContext;
struct BridgeSaveSession;

// Runtime flags shared by start-up, the loop, the save pipeline and the import.
struct RuntimeFlags {
    std::atomic<bool> tab_closed{false};
};

// How a save obtains its conversation.
enum class SaveMode {
    Save,        // the widget's save: a pushed snapshot, else one requested from the extension
    Realtime,    // realtime capture until the user saves
    ScrollSnap,  // the user scrolls; screens are merged
};
// "save", "realtime", "scroll_snap" (log and command texts).
std::string_view save_mode_name(SaveMode mode);

// Answer of an acquisition step.
enum class AcquireResult {
    Obtained,       // the session holds a snapshot
    NothingToSave,  // nothing to save; nothing was said
    Told,           // the user was told why (or cancelled)
};

// The realtime and scroll capture modes; an absent one falls back to the
// plain acquisition (realtime) or to nothing (scroll capture).
using CaptureOp = std::function<AcquireResult(BridgeSaveSession&, const BridgeContext&)>;
// The screens of a scroll capture, collected in order, as one conversation.
using MergeBatchesFn = std::function<MessageList(const std::vector<MessageList>&)>;
struct CaptureModes {
    CaptureOp realtime;
    CaptureOp scroll_snap;
    MergeBatchesFn merge_scroll_snap_batches;
};

struct VendorSpec {
    EditionInfo edition;
    RenderServices render;
    std::shared_ptr<UiOperations> ui = std::make_shared<UiOperations>();
    CaptureModes capture;
    std::function<SettingsMap()> settings_store_load;
    std::function<std::filesystem::path(const std::filesystem::path&)> current_save_dir_impl;
};

struct BridgeContext {
    std::shared_ptr<LocalReceiver> receiver;
    ExtensionBridgeState* bridge_state = nullptr;
    RuntimeFlags* bridge_runtime = nullptr;
    bool external_extension_mode = true;
    const EditionInfo* edition = nullptr;  // never null once built
    UiOperations* ui = nullptr;            // never null once built
    const Clock* clock = &system_clock();
    std::function<void(const std::string&)> persist_last_url;
    std::function<void(const std::string&)> sync_last_url_from_page;
    std::function<bool()> profile_has_installed_bridge_extension;
    std::optional<std::filesystem::path> local_extension_dir;
    // Polling step of every wait (seconds).
    double poll_step = 0.15;
};

struct SaveContext {
    const EditionInfo* edition = nullptr;   // never null once built
    const RenderServices* render = nullptr;  // never null once built
    UiOperations* ui = nullptr;              // never null once built
    const Clock* clock = &system_clock();
    std::function<std::filesystem::path()> current_save_dir;
    std::function<void(const std::filesystem::path&)> ensure_dir;
};

// Mutable state of one save.
struct BridgeSaveSession {
    std::optional<SnapshotPayload> snapshot_payload;
    std::uint64_t snapshot_floor_sequence = 0;  // snapshots up to this one are older than the request
    std::string last_logged_bridge_status_key;
    bool external_status_retry_attempted = false;
    bool bridge_ready_for_prompt = false;
    double bridge_ready_last_seen_monotonic = 0;
    // Called once the save has written its files (at least one), with their
    // paths; a capture mode drops its crash buffer only then.
    std::function<void(const std::vector<std::filesystem::path>&)> after_files_written;
    // What the completion notice adds (a capture saved without its last seconds).
    std::string completion_note;
    // The capture stays on disk for the next start until the files exist: a
    // save that cannot happen says so.
    bool capture_kept_for_recovery = false;
};

// The contexts of one edition's save road, pointing into `spec`, which must
// outlive them.
BridgeContext make_bridge_context(const VendorSpec& spec);
SaveContext make_save_context(const VendorSpec& spec);

// Creates a folder with its parents; failures ignored.
void ensure_dir(const std::filesystem::path& dir);
// The same for a folder a file is about to be written into: a failure throws
// with its cause ("Read-only file system").
void create_output_dir(const std::filesystem::path& dir);

}  // namespace ludra
