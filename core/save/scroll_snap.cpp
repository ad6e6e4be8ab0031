// SPDX-License-Identifier: MIT
#include "core/save/scroll_snap.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/i18n/i18n.hpp"
#include "core/save/capture_common_p.hpp"
#include "core/save/snapshot_acquisition.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace ludra {
namespace {

// The keys of one batch's messages: role, text and the repeat number of that
// pair inside the batch.
std::vector<std::string> batch_keys(const MessageList& batch) {
    std::unordered_map<std::string, int> seen;
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    for (const auto& m : batch) {
        std::string pair = m.role;
        pair += '\x1f';
        pair += m.text;
        const int repeat = seen[pair]++;
        pair += '\x1f';
        pair += std::to_string(repeat);
        keys.push_back(std::move(pair));
    }
    return keys;
}

// The screen the user ended on: the answer still due since the window's
// last collection, and one more request for the screen as it is at Save,
// each taken as it arrives (up to kScrollSnapFinalWait seconds). False when
// the page left that last request unanswered.
template <class Send, class Collect>
bool final_screen(const BridgeContext& b, Send& send, Collect& collect, const int& requested, const int& answered,
                  std::vector<MessageList>& batches) {
    bool got_last = false;
    auto work = [&] {
        try {
            while (auto batch = collect()) batches.push_back(std::move(*batch));
            send();
            const double end = b.clock->monotonic_seconds() + kScrollSnapFinalWait;
            for (;;) {
                while (auto batch = collect()) batches.push_back(std::move(*batch));
                if (answered >= requested) {
                    got_last = true;
                    return;
                }
                if (b.clock->monotonic_seconds() >= end) return;
                b.clock->sleep_for(b.poll_step);
            }
        } catch (...) {
            log_swallowed_exception("The last screen of the scroll capture could not be asked for");
        }
    };
    try {
        // No window needs the main thread meanwhile: the wait runs behind the progress window.
        b.ui->run_with_saving_dialog(work, "save_pending.title", "save_pending.body");
    } catch (...) {
        log_swallowed_exception("The wait for the last screen failed");
    }
    return got_last;
}

int find_root(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

MessageList merge_scroll_snap_batches(const std::vector<MessageList>& batches) {
    const int nb = static_cast<int>(batches.size());
    std::vector<std::vector<std::string>> keys(batches.size());
    for (int b = 0; b < nb; ++b) keys[b] = batch_keys(batches[b]);

    // Nodes in the order of the last-collected-first walk: that order breaks
    // every tie the overlaps leave open.
    std::unordered_map<std::string, int> node_of;
    std::vector<const MessageRecord*> record;  // the latest copy
    std::vector<int> first_batch;              // latest batch holding the node
    std::vector<int> parent(batches.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (int b = nb - 1; b >= 0; --b) {
        for (std::size_t i = 0; i < keys[b].size(); ++i) {
            auto [it, fresh] = node_of.try_emplace(keys[b][i], static_cast<int>(record.size()));
            if (fresh) {
                record.push_back(&batches[b][i]);
                first_batch.push_back(b);
            } else {
                // A shared message joins the two batches into one group.
                parent[find_root(parent, b)] = find_root(parent, first_batch[it->second]);
            }
        }
    }
    const int n = static_cast<int>(record.size());
    if (n == 0) return {};

    // Groups of batches that share nothing keep the last-collected-first
    // order: a group ranks by the latest batch it holds.
    std::vector<int> group_latest(batches.size(), -1);
    for (int b = 0; b < nb; ++b) {
        int r = find_root(parent, b);
        group_latest[r] = std::max(group_latest[r], b);
    }

    // Inside a batch each message comes before the next one.
    std::vector<std::vector<int>> next(n);
    std::vector<int> indegree(n, 0);
    std::set<std::pair<int, int>> edges;
    for (int b = 0; b < nb; ++b) {
        for (std::size_t i = 1; i < keys[b].size(); ++i) {
            int from = node_of[keys[b][i - 1]], to = node_of[keys[b][i]];
            if (from != to && edges.emplace(from, to).second) {
                next[from].push_back(to);
                ++indegree[to];
            }
        }
    }

    // Order: by group (latest collected first), then as the overlaps demand,
    // then by the walk. Contradicting screens (a cycle) give way to the walk.
    auto rank = [&](int node) { return std::make_pair(-group_latest[find_root(parent, first_batch[node])], node); };
    using Ranked = std::pair<std::pair<int, int>, int>;
    std::priority_queue<Ranked, std::vector<Ranked>, std::greater<>> ready;
    std::set<std::pair<std::pair<int, int>, int>> left;
    for (int v = 0; v < n; ++v) {
        left.emplace(rank(v), v);
        if (indegree[v] == 0) ready.emplace(rank(v), v);
    }
    std::vector<bool> placed(n, false);
    MessageList out;
    out.reserve(n);
    while (!left.empty()) {
        int v = -1;
        while (!ready.empty()) {
            int cand = ready.top().second;
            ready.pop();
            if (!placed[cand]) {
                v = cand;
                break;
            }
        }
        if (v < 0) v = left.begin()->second;  // a cycle: take the first left
        placed[v] = true;
        left.erase({rank(v), v});
        out.push_back(*record[v]);
        for (int w : next[v]) {
            if (--indegree[w] == 0 && !placed[w]) ready.emplace(rank(w), w);
        }
    }
    return out;
}

std::size_t count_distinct_batch_messages(const std::vector<MessageList>& batches) {
    std::set<std::string> keys;
    for (const auto& batch : batches) {
        for (auto& key : batch_keys(batch)) keys.insert(std::move(key));
    }
    return keys.size();
}

AcquireResult acquire_scroll_snap_snapshot_impl(BridgeSaveSession& session, const BridgeContext& b,
                                                const MergeBatchesFn& merge, const ScrollSnapWindowOptions& window) {
    if (!bridge_external_mode(b) || !b.receiver || !b.bridge_state) {
        log_info("Scroll capture refused outside extension mode");
        b.ui->show_message(MessageKind::Warning, t("ok.title", "Ludra"), t("scroll_snap.external_only"));
        return AcquireResult::Told;
    }
    if (!capture_detail::require_capture_windows(b, SaveMode::ScrollSnap)) return AcquireResult::Told;

    std::uint64_t floor = 0;
    try {
        if (auto batch = b.bridge_state->latest_dom_batch()) floor = batch->sequence;
    } catch (...) {
        log_swallowed_exception("The last on-screen batch could not be read");
    }
    std::optional<DomBatch> latest;
    // Requests sent and answers arrived (an answer may hold no message; two
    // that arrive between collections show as one batch, and the sequence
    // tells how many there were).
    int requested = 0, answered = 0;
    auto send = [&] {
        b.receiver->enqueue_command("get_dom_messages", nlohmann::json::object());
        ++requested;
    };
    // The window asks again every 2.5 s: an answer still due by then is not waited for.
    auto request = [&] {
        answered = requested;
        send();
    };
    // Each call gives the next screen not yet collected, oldest first: two
    // answers that arrive between collections (a page or a machine slower
    // than the window's pace) are both kept. Screens without messages are
    // passed over.
    auto collect = [&]() -> std::optional<MessageList> {
        b.bridge_state->ingest(b.receiver->drain_events());
        while (auto batch = b.bridge_state->dom_batch_after(floor)) {
            answered = static_cast<int>(std::min<std::uint64_t>(requested, answered + (batch->sequence - floor)));
            floor = batch->sequence;
            if (batch->messages.empty()) continue;
            MessageList messages = batch->messages;
            latest = std::move(batch);
            return messages;
        }
        return std::nullopt;
    };
    log_info("Scroll capture started");
    ScrollSnapAnswer answer = b.ui->show_scroll_snap_dialog(request, collect, window);
    log_info("Scroll capture ended", {{"saved", answer.ok ? "True" : "False"},
                                      {"batches", std::to_string(answer.batches.size())}});
    if (!answer.ok || answer.batches.empty()) return AcquireResult::NothingToSave;
    if (!final_screen(b, send, collect, requested, answered, answer.batches)) {
        log_warning("Scroll capture: no answer for the last screen; saving what was collected",
                    {{"batches", std::to_string(answer.batches.size())}});
        session.completion_note = t("capture.last_seconds_missing");
    }
    MessageList merged = merge ? merge(answer.batches) : merge_scroll_snap_batches(answer.batches);
    if (merged.empty()) return AcquireResult::NothingToSave;

    std::string url = latest ? latest->url : std::string();
    std::string title = latest ? latest->title : std::string();
    std::string project = latest ? latest->project : std::string();
    if (url.empty() || title.empty() || project.empty()) {
        try {
            if (auto status = b.bridge_state->latest_status()) {
                const auto text = [](const std::shared_ptr<const nlohmann::json>& obj, const char* key) {
                    if (!obj || !obj->is_object()) return std::string();
                    auto it = obj->find(key);
                    return it != obj->end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
                };
                if (url.empty()) url = status_page_url(*status);
                if (title.empty()) title = text(status->source, "title");
                if (project.empty()) project = text(status->source, "project");
            }
        } catch (...) {
            log_swallowed_exception("The page status could not complete the scroll capture's page facts");
        }
    }

    SnapshotPayload snap;
    snap.url = trim(url);
    snap.title = trim(title);
    snap.project = trim(project);
    snap.messages = std::move(merged);
    snap.timestamp = b.clock->format_local("%Y-%m-%d %H:%M:%S");
    snap.received_at = capture_detail::now_iso_utc(*b.clock);
    snap.debug = std::make_shared<const nlohmann::json>(nlohmann::json{{"captureSource", "scroll_snap"}});
    snap.raw_event.event = "scroll_snap";
    snap.raw_event.client_ip = "127.0.0.1";
    snap.raw_event.path = "/";
    snap.raw_event.received_at = snap.received_at;
    try {
        b.bridge_state->apply_images(snap.messages);
    } catch (...) {
        log_swallowed_exception("Images of the scroll capture could not be filled in");
    }
    log_info("Scroll capture merged", {{"message_count", std::to_string(snap.messages.size())}});
    session.snapshot_payload = std::move(snap);
    return AcquireResult::Obtained;
}

}  // namespace ludra
