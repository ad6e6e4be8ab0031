// SPDX-License-Identifier: MIT
// Obtaining the conversation snapshot of one save: refreshing the bridge
// state, waiting for a page status, requesting a snapshot from the extension,
// and the readiness guard. Every wait is bounded.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ludra {
// External mode as decided at start, or because the extension has spoken this run.
bool bridge_external_mode(const BridgeContext& bridge);
void refresh_bridge_state_impl(BridgeSaveSession& session, const BridgeContext& bridge);
std::optional<StatusRecord> wait_for_bridge_status_impl(BridgeSaveSession& session, const BridgeContext& bridge,
                                                        double limit_seconds);
void request_extension_snapshot_impl(BridgeSaveSession& session, const BridgeContext& bridge, double limit_seconds,
                                     std::string_view command);
bool bridge_extension_runtime_ready_impl(BridgeSaveSession& session, const BridgeContext& bridge, double max_age);
bool guard_save_action_impl(BridgeSaveSession& session, const BridgeContext& bridge, SaveMode mode);
AcquireResult acquire_snapshot_for_mode_impl(BridgeSaveSession& session, const BridgeContext& bridge, SaveMode mode,
                                             const std::shared_ptr<const nlohmann::json>& pushed);
bool acquire_save_prompt_loop_impl(BridgeSaveSession& session, const BridgeContext& bridge,
                                   const CaptureModes& capture, SaveMode mode,
                                   const std::shared_ptr<const nlohmann::json>& pushed);

}  // namespace ludra
