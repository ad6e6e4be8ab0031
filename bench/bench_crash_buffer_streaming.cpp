// SPDX-License-Identifier: MIT
// The crash buffer while a reply streams: a 400-message conversation (the
// first 400 of the reference conversation) whose last reply streams for 60 s
// and is polled every 1.5 s (40 polls), through the realtime capture's own
// poll (receiver queue, bridge state, buffer). Figures:
//  - the buffer on disk after the 60 s, and the largest it was, against the
//    conversation's size (its text, and one batch of it in the file); goal:
//    under 3x. Side by side: what an append-only file would hold (every
//    batch kept, as before compaction);
//  - restore of the file: the newest state (all 400 messages as last polled);
//  - the poll (sync and compaction included); goal < 50 ms.
//
// Input: a records file (gen_conv.py --records) as the first argument or in
// LUDRA_BENCH_CONV_RECORDS; else the output of gen_conv.py; else the fixture
// conversation.
#include "bench/bench_conversation.hpp"
#include "bench/bench_timing.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/save/realtime_capture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace {
namespace fs = std::filesystem;
using ludra::bench::Clock;
using ludra::bench::maximum;
using ludra::bench::median;
using ludra::bench::ms_since;
using ludra::bench::thread_cpu_ms;
using json = nlohmann::json;

const std::string kUrl = "https://claude.ai/chat/3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90";
constexpr int kPolls = 40;                  // 60 s, one poll every 1.5 s
constexpr std::size_t kReplyChars = 18000;  // about 300 characters a second

// The event the receiver queues for one posted snapshot while the reply streams.
std::shared_ptr<const json> snapshot_event(const json& messages) {
    return std::make_shared<const json>(
        json{{"event", "snapshot"},
             {"source", {{"url", kUrl}, {"title", "Reference conversation"}}},
             {"payload", {{"timestamp", "2025-01-02T03:04:05Z"}, {"messages", messages}, {"streaming", true}}}});
}

std::size_t text_bytes(const json& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) {
        n += m.value("text", std::string()).size();
        if (auto cb = m.find("code_blocks"); cb != m.end() && cb->is_array())
            for (const auto& b : *cb) n += b.value("body", std::string()).size();
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    ludra::test::TempAppEnv env;
    ludra::test::ScopedEnv on("CRASH_BUFFER_ENABLED", "true");
    std::string source;
    json all = ludra::bench::reference_records(argc, argv, env.root(), source, LUDRA_SOURCE_DIR_DEFAULT);
    // 400 messages, the last one the assistant's reply that streams.
    std::size_t n = std::min<std::size_t>(400, all.size());
    while (n > 1 && all[n - 1].value("role", "") != "assistant") --n;
    json messages = json::array();
    for (std::size_t i = 0; i < n; ++i) messages.push_back(all[i]);
    std::string reply = messages.back().value("text", std::string());
    while (reply.size() < kReplyChars) reply += " The reply goes on streaming, one sentence after another.";
    reply.resize(kReplyChars);
    std::printf("conversation: %zu messages, the last reply streams to %zu characters over %d polls (%s)\n",
                messages.size(), kReplyChars, kPolls, source.c_str());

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
    edition.enable_synth_index_reset = true;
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
    auto manager = ludra::build_crash_buffer_manager(edition, nullptr);
    const fs::path buffer_dir = manager->buffer_dir();
    ludra::RealtimePoller poller(bridge, std::move(manager), conv_id);
    // The page's snapshot from before the capture (the question asked, the
    // reply not begun): the capture starts from it, as in the program.
    messages.back()["text"] = "";
    receiver->publish("snapshot", snapshot_event(messages), "127.0.0.1", "/event");
    poller.begin();
    if (!poller.buffer()) {
        std::printf("the crash buffer could not be opened\n");
        return 1;
    }

    std::vector<double> poll_ms, poll_cpu;
    std::uintmax_t largest = 0, append_only = 0, meta_bytes = 0;
    int compactions_seen = 0;
    for (int i = 1; i <= kPolls; ++i) {
        messages.back()["text"] = reply.substr(0, kReplyChars * static_cast<std::size_t>(i) / kPolls);
        receiver->publish("snapshot", snapshot_event(messages), "127.0.0.1", "/event");
        const std::uint64_t before_bytes = poller.buffer()->file_bytes;
        if (i == 1) meta_bytes = before_bytes;
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        const ludra::RealtimeProgress p = poller.poll();
        poll_ms.push_back(ms_since(t0));
        poll_cpu.push_back(thread_cpu_ms() - c0);
        receiver->pop_next_command();  // the request the poll queued
        if (p.count != static_cast<int>(messages.size())) std::printf("poll %d counted %d\n", i, p.count);
        const auto& h = *poller.buffer();
        // This poll's batch: what the file grew by, or all of it but the meta record after a compaction.
        const bool compacted = h.compactions != compactions_seen;
        compactions_seen = h.compactions;
        append_only += compacted ? h.file_bytes - meta_bytes : h.file_bytes - before_bytes;
        largest = std::max<std::uintmax_t>(largest, fs::file_size(h.path));
    }
    const fs::path path = poller.buffer()->path;
    const std::uintmax_t final_size = fs::file_size(path);
    const std::size_t text = text_bytes(messages);

    // One batch of the final state on its own, for the size of the conversation in the file.
    std::uintmax_t one_batch = 0;
    {
        ludra::BufferManager single("claude", env.root() / "single", true, std::nullopt, std::nullopt);
        auto h = single.open(std::string("single"));
        const auto snap = state.peek_latest_snapshot();
        ludra::BufferManager::reset_synth_index(&*h);
        single.write_batch(&*h, snap->messages, "1:t");
        one_batch = fs::file_size(h->path);
    }

    // Restore, as the next start would.
    ludra::BufferManager reader("claude", buffer_dir, false, std::nullopt, std::nullopt);
    const auto t0 = Clock::now();
    auto restored = reader.restore(path);
    const double restore_ms = ms_since(t0);
    bool newest = restored.messages.size() == messages.size();
    for (std::size_t i = 0; newest && i < messages.size(); ++i)
        newest = restored.messages[i].text == messages[i].value("text", std::string());
    poller.end_cancelled();

    std::printf("conversation size: %.2f MB of text, %.2f MB as one batch in the file\n", text / 1e6, one_batch / 1e6);
    std::printf(
        "buffer after %d polls: %.2f MB = %.2fx the text, %.2fx one batch (largest during the run %.2f MB = "
        "%.2fx the text); %d compactions; goal < 3x\n",
        kPolls, final_size / 1e6, double(final_size) / text, double(final_size) / one_batch, largest / 1e6,
        double(largest) / text, compactions_seen);
    std::printf("  side by side: an append-only file would hold %.2f MB = %.1fx the text (%.1fx the compacted one)\n",
                append_only / 1e6, double(append_only) / text, double(append_only) / final_size);
    std::printf("restore: %zu of %zu messages, newest state %s, %.0f ms\n", restored.messages.size(), messages.size(),
                newest ? "yes" : "NO", restore_ms);
    std::printf(
        "poll (queue, intake, capture, batch write with sync, compaction): median %.1f ms wall, %.1f ms CPU, "
        "max %.1f ms wall over %d polls; goal < 50 ms\n",
        median(poll_ms), median(poll_cpu), maximum(poll_ms), kPolls);
    const bool ok = newest && double(largest) < 3.0 * text && median(poll_ms) < 50;
    return ok ? 0 : 2;
}
