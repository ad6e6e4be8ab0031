// SPDX-License-Identifier: MIT
// One realtime capture poll with the reference 1,000-message conversation, as
// the main thread runs it once a second: queue the request, take the posted
// snapshot from the receiver's queue into the bridge state, and write it to
// the crash buffer as one batch (sync included). Goal < 50 ms: the window
// must stay responsive. Side by side, in the same run: the buffer write alone
// and the bridge state's intake alone, so the poll's own share shows.
//
// Input: a records file (gen_conv.py --records) as the first argument or in
// LUDRA_BENCH_CONV_RECORDS; else the output of gen_conv.py; else the fixture
// conversation.
#include "bench/bench_conversation.hpp"
#include "bench/bench_timing.hpp"
#include "core/base/text_util.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/save/realtime_capture.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
namespace fs = std::filesystem;
using ludra::bench::Clock;
using ludra::bench::ms_since;
using ludra::bench::thread_cpu_ms;
using ludra::bench::median;
using ludra::bench::maximum;
using json = nlohmann::json;

const std::string kUrl = "https://claude.ai/chat/3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90";

// The event the receiver queues for one posted snapshot; the last message
// grows a little each time, as while an answer streams.
std::shared_ptr<const json> posted_snapshot(json& messages, int poll) {
    messages.back()["text"] = messages.back()["text"].get<std::string>() + " more " + std::to_string(poll);
    return std::make_shared<const json>(json{{"event", "snapshot"},
                                             {"source", {{"url", kUrl}, {"title", "Reference conversation"}}},
                                             {"payload", {{"timestamp", "2025-01-02T03:04:05Z"}, {"messages", messages}}}});
}

}  // namespace

int main(int argc, char** argv) {
    ludra::test::TempAppEnv env;
    ludra::test::ScopedEnv on("CRASH_BUFFER_ENABLED", "true");
    std::string source;
    json messages = ludra::bench::reference_records(argc, argv, env.root(), source, LUDRA_SOURCE_DIR_DEFAULT);
    std::printf("conversation: %zu messages (%s)\n", messages.size(), source.c_str());

    ludra::ReceiverOptions o;
    o.state_dir = env.local_app_data() / "rx";  // never bound: its queues are what a poll uses
    auto receiver = std::make_shared<ludra::LocalReceiver>(o);
    ludra::ExtensionBridgeState state;
    ludra::EditionInfo edition;
    edition.vendor_name = "claude";
    edition.default_title = "Claude_Conversation";
    edition.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
    edition.crash_buffer_subdir = "Claude_Ludra/buffer";
    edition.crash_buffer_name = "claude";
    ludra::UiOperations ui;
    ludra::BridgeContext bridge;
    bridge.receiver = receiver;
    bridge.bridge_state = &state;
    bridge.edition = &edition;
    bridge.ui = &ui;
    auto conv_id = [](const std::string& url) -> std::optional<std::string> {
        auto at = url.find("/chat/");
        if (at == std::string::npos) return std::nullopt;
        return url.substr(at + 6);
    };

    ludra::RealtimePoller poller(bridge, ludra::build_crash_buffer_manager(edition, nullptr), conv_id);
    poller.begin();
    if (!poller.buffer()) {
        std::printf("the crash buffer could not be opened\n");
        return 1;
    }

    const int polls = 31;
    std::vector<double> poll_ms, poll_cpu, intake_ms, write_ms;
    // A separate state and buffer for the side-by-side parts.
    ludra::ExtensionBridgeState intake_state;
    auto write_manager = ludra::build_crash_buffer_manager(edition, nullptr);
    auto write_handle = write_manager->open(std::string("bench-write-only"));
    for (int i = 0; i < polls; ++i) {
        auto event = posted_snapshot(messages, i);
        receiver->publish("snapshot", event, "127.0.0.1", "/event");
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        ludra::RealtimeProgress p = poller.poll();
        const double wall = ms_since(t0), cpu = thread_cpu_ms() - c0;
        if (p.count != static_cast<int>(messages.size())) std::printf("poll %d counted %d\n", i, p.count);
        receiver->pop_next_command();  // the request the poll queued

        // The same snapshot through the bridge state alone ...
        ludra::ReceiverEvent ev;
        ev.event = "snapshot";
        ev.payload = event;
        ev.received_at = "2025-01-02T03:04:05+00:00";
        const auto t1 = Clock::now();
        intake_state.ingest_one(ev);
        const double intake = ms_since(t1);
        // ... and through the buffer alone.
        const ludra::SnapshotPayload* snap = intake_state.peek_latest_snapshot();
        ludra::BufferManager::reset_synth_index(&*write_handle);
        const auto t2 = Clock::now();
        write_manager->write_batch(&*write_handle, snap->messages, std::to_string(i) + ":t:" + std::to_string(i));
        const double write = ms_since(t2);
        if (i == 0) continue;  // the first round warms caches
        poll_ms.push_back(wall);
        poll_cpu.push_back(cpu);
        intake_ms.push_back(intake);
        write_ms.push_back(write);
    }
    poller.end_cancelled();
    std::printf("realtime poll, snapshot of %zu messages written as one batch (sync included): median %.1f ms wall, "
                "%.1f ms CPU, max %.1f ms wall over %d polls; goal < 50 ms\n",
                messages.size(), median(poll_ms), median(poll_cpu), maximum(poll_ms), polls - 1);
    std::printf("  side by side: bridge intake alone median %.1f ms, buffer write alone median %.1f ms; "
                "poll / (intake + write) = %.2f\n",
                median(intake_ms), median(write_ms), median(poll_ms) / std::max(0.001, median(intake_ms) + median(write_ms)));
    return median(poll_ms) < 50 ? 0 : 2;
}
