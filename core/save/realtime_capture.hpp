// SPDX-License-Identifier: MIT
// Realtime capture: the extension keeps the conversation's snapshot up to
// date while the user chats; every second the program asks for it, shows the
// count and the newest message, and writes it to the crash buffer (when the
// user has turned it on) as one complete batch, so that a crash loses nothing.
// A change of conversation in the tab starts a new buffer. On Save the latest
// snapshot is saved; when the page no longer answers (or its tab has closed),
// the last one captured is, and the completion notice says that its last
// seconds may be missing. The buffer is dropped once the save's files exist.
#pragma once

#include "core/recovery/crash_buffer.hpp"
#include "core/save/vendor_spec.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ludra {

// A snapshot younger than this is saved as it is on Save (seconds).
inline constexpr double kRealtimeReuseMaxAge = 3.0;

// The crash buffer manager of a capture: enabled by CRASH_BUFFER_ENABLED,
// retention from CRASH_BUFFER_AUTO_DELETE_DAYS (a whole number above 0), in
// <LOCALAPPDATA>/<crash_buffer_subdir>, named after crash_buffer_name. The
// settings come from `load_settings` (else the store, else none).
std::unique_ptr<BufferManager> build_crash_buffer_manager(const EditionInfo& edition,
                                                          const std::function<SettingsMap()>& load_settings);
std::unique_ptr<BufferManager> build_crash_buffer_manager(const VendorSpec& spec);

using CrashBufferFactory = std::function<std::unique_ptr<BufferManager>()>;
using ConvIdExtractor = std::function<std::optional<std::string>(const std::string& url)>;

// One realtime capture's poll state: what the window's every poll does.
class RealtimePoller {
public:
    // `manager` may be null (no buffer at all).
    RealtimePoller(const BridgeContext& bridge, std::unique_ptr<BufferManager> manager, ConvIdExtractor conv_id);

    // The start: the floor is the snapshot there is now, a buffer is opened
    // for its conversation, and the extension is told to start collecting.
    void begin();
    // One poll; failures inside are the caller's to ignore. The count is
    // that of the capture Save would save (0 until one exists, and again
    // after a change of conversation).
    RealtimeProgress poll();
    // Takes in a snapshot that arrived after the last poll (no request, and
    // nothing when it belongs to another conversation).
    void absorb_latest();
    // The newest snapshot captured for the current conversation: none before
    // the first, and after a change of conversation until the new one's first.
    const std::optional<SnapshotPayload>& capture() const { return captured_; }

    // The ways out. Each tells the extension to stop collecting.
    void end_closed();     // buffer closed and kept for recovery
    void end_cancelled();  // buffer deleted
    // Buffer closed and kept until the save's files exist: the file to
    // delete then (none without a buffer).
    std::optional<std::filesystem::path> end_saved();
    const std::shared_ptr<BufferManager>& manager() const { return manager_; }

    bool crash_buffer_enabled() const { return manager_ && manager_->enabled(); }
    const std::string& current_conv_id() const { return current_conv_id_; }
    const std::optional<BufferHandle>& buffer() const { return buffer_; }
    int count() const { return captured_ ? static_cast<int>(captured_->messages.size()) : 0; }
    int polls() const { return tick_; }

private:
    void open_buffer(const std::optional<std::string>& id, const std::string& title, const std::string& url);
    void enqueue(std::string_view command);
    bool temporary(const SnapshotPayload& snap) const;
    const SnapshotPayload* drain_and_peek();
    bool is_switch(const std::optional<std::string>& observed) const;
    // Records a snapshot of the current conversation: the capture, the
    // preview and the buffer's batch.
    void record(const SnapshotPayload& snap, const std::optional<std::string>& observed);

    const BridgeContext& bridge_;
    std::shared_ptr<BufferManager> manager_;
    ConvIdExtractor conv_id_;
    int tick_ = 0;
    std::string current_conv_id_;
    std::string last_url_;
    std::uint64_t floor_ = 0;  // sequence of the snapshot not to be recorded
    std::optional<SnapshotPayload> captured_;
    std::uint64_t written_sequence_ = 0;  // the snapshot last written to the buffer
    bool told_partial_ = false;
    std::string last_role_, last_text_;
    std::optional<BufferHandle> buffer_;
    // The buffer took a confirmed id before the page's address showed it:
    // an address without an id is no switch until the address catches up.
    bool id_ahead_of_address_ = false;
};

// Mode "realtime": the capture behind its window; then the snapshot to save.
AcquireResult acquire_realtime_snapshot_impl(BridgeSaveSession& session, const BridgeContext& bridge,
                                             const CrashBufferFactory& build_manager, const ConvIdExtractor& conv_id,
                                             const RealtimeWindowOptions& window = {});

}  // namespace ludra
