// SPDX-License-Identifier: MIT
#include "core/bridge/bridge_contract.hpp"

#include <nlohmann/json.hpp>

namespace ludra::contract {
namespace {

// Turns the header's name constants into string lists and exports them as one JSON document. Each
// accessor builds its list once, on the first call, and returns a reference that stays valid until
// static destruction at exit. The export calls the same accessors, so it cannot differ from the
// lists the program reads. A constant added to the header shows up in neither until it is also
// added to the matching list here.
std::vector<std::string> to_strings(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto n : names) out.emplace_back(n);
    return out;
}

}  // namespace

// Only the prefix counts and case matters: an unlisted "widget_foo" is a widget action too,
// "Widget_settings" is not.
bool is_widget_action(std::string_view event_name) { return event_name.starts_with(kWidgetActionPrefix); }

const std::vector<std::string>& contract_events() {
    // Initialisation of the static is thread-safe and the list is const, so concurrent readers
    // need no lock.
    static const auto list = to_strings({kEventStatus, kEventSnapshot, kEventImage, kEventDomMessages,
                                         kEventConversationIdConfirmed, kEventTabClosed});
    return list;
}

const std::vector<std::string>& contract_widget_actions() {
    static const auto list = to_strings({kWidgetSaveOpen, kWidgetSavePending, kWidgetSettings, kWidgetScrollSnap,
                                         kWidgetToggleRealtime, kWidgetToggleTopmost});
    return list;
}

const std::vector<std::string>& contract_commands() {
    static const auto list =
        to_strings({kCommandCaptureSnapshot, kCommandCaptureSnapshotQuick, kCommandGetRealtimeBuffer,
                    kCommandGetDomMessages, kCommandStartRealtimeCapture, kCommandStopRealtimeCapture});
    return list;
}

const std::vector<std::string>& contract_widget_state_keys() {
    static const auto list = to_strings(
        {kWidgetStateLang, kWidgetStateCapabilities, kWidgetStateRealtimeState, kWidgetStateDialogTopmost});
    return list;
}

const std::vector<std::string>& contract_page_states() {
    static const auto list = to_strings({kPageReady, kPageContentReady, kPageContentPingOk, kPageFetching,
                                         kPageHumanCheck, kPageUnsupported, kPageLoginRequired});
    return list;
}

std::string bridge_contract_json() {
    // ordered_json keeps insertion order, so the assignments below fix the order of keys in the
    // output; plain json would sort them by name.
    nlohmann::ordered_json j;
    j["version"] = kProtocolVersion;
    j["events"] = contract_events();
    j["widget_actions"] = contract_widget_actions();
    j["commands"] = contract_commands();
    j["widget_state_keys"] = contract_widget_state_keys();
    j["capabilities"] = to_strings({kCapabilityRealtime, kCapabilityToggleTopmost});
    j["page_states"] = contract_page_states();
    j["routes"] = to_strings({kRouteHealth, kRouteBridgeInfo, kRouteCommandNext, kRouteEvent});
    j["files"] = to_strings({kBridgeInfoFileName, kTokenFileName});
    return j.dump(2);
}

}  // namespace ludra::contract
