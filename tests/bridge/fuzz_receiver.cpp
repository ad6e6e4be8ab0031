// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as the body of an event post (through the
// dispatcher, with "@TOKEN@" replaced by the receiver's token), and any JSON
// object they make as each kind of event in the bridge state.
#include "core/bridge/bridge_normalize.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/bridge/receiver_dispatch.hpp"
#include "core/bridge/receiver_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

using namespace ludra;

namespace {

// Feeds one fuzz input through two routes: as the body of an event post to the dispatcher, whose
// drained events go on to the bridge state, and as a parsed JSON object handed to that state under
// seven event names. The receiver and the state are built once and live for the whole process, so
// what one input stores is still there for the next. Results are discarded; a run matters only for
// crashes and sanitizer reports.
LocalReceiver& receiver() {
    static std::shared_ptr<LocalReceiver> rx = [] {
        // The information file is rewritten for every accepted post: keep it in memory.
        std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                          : std::filesystem::temp_directory_path();
        dir /= "ludra_fuzz_receiver";
        std::filesystem::create_directories(dir);
        ReceiverOptions opt;
        opt.port = 32213;
        opt.tool_slug = "claude_ludra";
        opt.state_dir = dir;
        opt.max_body_bytes = 1 << 20;
        return std::make_shared<LocalReceiver>(opt);
    }();
    return *rx;
}

ExtensionBridgeState& bridge_state() {
    // The fixed clock reads 2026-06-13T14:04:48 UTC, the same second as the received_at of the
    // hand-made events below, so their age is 0 and they pass the limits of 5.0 and 1.0 seconds.
    // The small image limits make eviction happen early.
    static ExtensionBridgeState state(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1781359488)); },
        ImageStoreLimits{16, 1 << 16});
    return state;
}

void exercise_state(const std::vector<ReceiverEvent>& events) {
    auto& state = bridge_state();
    state.ingest(events);
    if (auto snap = state.latest_snapshot(5.0)) count_snapshot_images(snap->messages);
    state.latest_status(1.0);
    state.latest_dom_batch();
    // Also empties the list, which would otherwise grow from input to input.
    state.consume_conversation_id_confirmations();
    for (const auto& ev : events) extract_widget_save_open_snapshot(ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& rx = receiver();
    std::string body(reinterpret_cast<const char*>(data), size);
    // The search resumes behind the inserted token, so inserted text is not scanned again and the
    // loop ends. The 7 is the length of "@TOKEN@".
    for (auto pos = body.find("@TOKEN@"); pos != std::string::npos; pos = body.find("@TOKEN@", pos)) {
        body.replace(pos, 7, rx.token());
        pos += rx.token().size();
    }

    ReceiverRequest req;
    req.method = "POST";
    req.target = "/event";
    // The length is taken after the replacement, so it matches the body that read_body serves.
    req.headers = {{"Host", "127.0.0.1:32213"}, {"Content-Length", std::to_string(body.size())}};
    req.client_ip = "127.0.0.1";
    // Asking for more than there is fails, as a connection cut short would; otherwise the first n
    // bytes are copied. It refers to body, which must outlive the dispatch.
    req.read_body = [&body](std::uint64_t n, std::string& out) {
        if (n > body.size()) return false;
        out.assign(body, 0, n);
        return true;
    };
    dispatch_receiver_request(rx, req);
    exercise_state(rx.drain_events());
    exercise_state(rx.drain_widget_actions());

    // Whatever object the bytes make, as every kind of event.
    auto doc = parse_json_body(body, kMaxJsonDepth);
    if (doc && doc->is_object()) {
        // The seven events share this one parsed object, so it is const and not copied for each
        // name.
        auto shared = std::shared_ptr<const nlohmann::json>(std::move(doc));
        std::vector<ReceiverEvent> events;
        for (const char* name : {"snapshot", "image", "status", "tab_closed", "conversation_id_confirmed",
                                 "dom_messages", "widget_save_open"}) {
            ReceiverEvent ev;
            ev.event = name;
            ev.payload = shared;
            ev.received_at = "2026-06-13T14:04:48+00:00";
            events.push_back(std::move(ev));
        }
        exercise_state(events);
        if (auto* payload = bridge_json::object_member(*shared, "payload")) {
            if (auto* messages = bridge_json::member(*payload, "messages")) normalize_messages(*messages);
        }
    }
    // These take the raw bytes, whether or not they were JSON.
    route_of(body);
    parse_query(body);
    parse_content_length(body);
    return 0;
}
