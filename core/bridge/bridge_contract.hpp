// SPDX-License-Identifier: MIT
// The names the program and the browser extension agree on: events posted to
// the receiver, commands the extension fetches, widget-state keys and the page
// states the program reads. One place for both sides; bridge_contract_json()
// exports the same lists for the extension's own tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ludra::contract {

inline constexpr int kProtocolVersion = 1;

// --- events posted to /event --------------------------------------------------
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventSnapshot = "snapshot";
inline constexpr std::string_view kEventImage = "image";
inline constexpr std::string_view kEventDomMessages = "dom_messages";
inline constexpr std::string_view kEventConversationIdConfirmed = "conversation_id_confirmed";
inline constexpr std::string_view kEventTabClosed = "tab_closed";

// Widget actions are events whose name begins with this prefix; the receiver
// queues them apart from the other events.
inline constexpr std::string_view kWidgetActionPrefix = "widget_";
inline constexpr std::string_view kWidgetSaveOpen = "widget_save_open";
inline constexpr std::string_view kWidgetSavePending = "widget_save_pending";
inline constexpr std::string_view kWidgetSettings = "widget_settings";
inline constexpr std::string_view kWidgetScrollSnap = "widget_scroll_snap";
inline constexpr std::string_view kWidgetToggleRealtime = "widget_toggle_realtime";
inline constexpr std::string_view kWidgetToggleTopmost = "widget_toggle_topmost";

// --- commands the extension fetches from /command/next ------------------------
inline constexpr std::string_view kCommandCaptureSnapshot = "capture_snapshot";
inline constexpr std::string_view kCommandCaptureSnapshotQuick = "capture_snapshot_quick";
inline constexpr std::string_view kCommandGetRealtimeBuffer = "get_realtime_buffer";
inline constexpr std::string_view kCommandGetDomMessages = "get_dom_messages";
inline constexpr std::string_view kCommandStartRealtimeCapture = "start_realtime_capture";
inline constexpr std::string_view kCommandStopRealtimeCapture = "stop_realtime_capture";

// --- widget-state keys carried by 202 answers -----------------------------------
inline constexpr std::string_view kWidgetStateLang = "lang";
inline constexpr std::string_view kWidgetStateCapabilities = "capabilities";
inline constexpr std::string_view kWidgetStateRealtimeState = "realtime_state";
inline constexpr std::string_view kWidgetStateDialogTopmost = "dialog_topmost";
// Keys inside `capabilities`.
inline constexpr std::string_view kCapabilityRealtime = "realtime";
inline constexpr std::string_view kCapabilityToggleTopmost = "toggle_topmost";

// --- page states of a "status" event (`pageState`) --------------------------------
inline constexpr std::string_view kPageReady = "ready";
inline constexpr std::string_view kPageContentReady = "content_ready";
inline constexpr std::string_view kPageContentPingOk = "content_ping_ok";
inline constexpr std::string_view kPageFetching = "fetching";
inline constexpr std::string_view kPageHumanCheck = "human_check";
inline constexpr std::string_view kPageUnsupported = "unsupported_page";
inline constexpr std::string_view kPageLoginRequired = "login_required";

// --- fields of posted objects ------------------------------------------------------
inline constexpr std::string_view kFieldToken = "token";
inline constexpr std::string_view kFieldEvent = "event";
inline constexpr std::string_view kFieldSource = "source";
inline constexpr std::string_view kFieldPayload = "payload";

// --- routes and discovery -------------------------------------------------------------
inline constexpr std::string_view kRouteHealth = "/health";
inline constexpr std::string_view kRouteBridgeInfo = "/bridge-info";
inline constexpr std::string_view kRouteCommandNext = "/command/next";
inline constexpr std::string_view kRouteEvent = "/event";
inline constexpr std::string_view kBridgeInfoFileName = "extension_bridge.json";
inline constexpr std::string_view kTokenFileName = "extension_bridge_token.json";
inline constexpr std::string_view kExtensionName = "Ludra Bridge for Claude";
inline constexpr std::string_view kNativeHostName = "com.ludra.claude_nmh";
inline constexpr std::string_view kSpawnedByNmhEnv = "LUDRA_SPAWNED_BY_NMH";

// Does the event name denote a widget action?
bool is_widget_action(std::string_view event_name);

// The lists, in the order above.
const std::vector<std::string>& contract_events();          // non-widget events
const std::vector<std::string>& contract_widget_actions();
const std::vector<std::string>& contract_commands();
const std::vector<std::string>& contract_widget_state_keys();
const std::vector<std::string>& contract_page_states();

// The whole contract as a JSON document (2-space indent) with the keys
// "version", "events", "widget_actions", "commands", "widget_state_keys",
// "capabilities", "page_states", "routes" and "files".
std::string bridge_contract_json();

}  // namespace ludra::contract
