// SPDX-License-Identifier: MIT
// The receiver under a flood, side by side with the limits off in the same
// run: 64 parallel 16 MiB bodies with a wrong token (peak and kept memory),
// and 100 slow clients sending a header line now and then (/health latency).
// Goals: flood peak under 400 MB, memory back within 50 MB of its start,
// /health under 1 s while slow clients wait.
#include "core/bridge/local_receiver.hpp"
#include "tests/support/receiver_test_util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace ludra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the line of /proc/self/status that starts with field and returns its number, in KiB. The
// field must include the colon: for "VmRSS:   2048 kB" stol skips the blanks, stops at the unit
// and gives 2048. A field that is not found gives 0.
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";  // resets VmHWM to the current RSS
}

// Starts a receiver with the given limits on port 0, so callers ask it for the real port. They
// also stop it themselves once their figures are taken.
std::shared_ptr<LocalReceiver> start(const ReceiverTuning& t, const std::filesystem::path& dir) {
    ReceiverOptions o;
    o.port = 0;
    o.tool_slug = "claude_ludra";
    o.state_dir = dir;
    o.tuning = t;
    auto rx = std::make_shared<LocalReceiver>(o);
    rx->start();
    return rx;
}

// Memory figures are growth over the start of the run, not totals. The three counts add up to the
// 64 clients.
struct FloodFigures {
    double peak_mb = 0, kept_mb = 0, seconds = 0;
    int forbidden = 0, busy = 0, other = 0;
};

// Measures memory growth while 64 clients post the same body at once. Held all together, the
// bodies would take 64 x 16 MiB = 1 GiB. The caller's body already exists at the start, so it
// belongs to the baseline.
FloodFigures flood(const ReceiverTuning& t, const std::filesystem::path& dir, const std::string& body) {
    auto rx = start(t, dir);
    // Gives free heap pages back first; leftovers of an earlier run would raise the baseline and
    // hide growth.
    malloc_trim(0);
    const long rss0 = status_kib("VmRSS:");
    // Must come before the clients start, or VmHWM could still show a peak from an earlier run.
    reset_peak();
    std::atomic<int> forbidden{0}, busy{0}, other{0};
    const std::string head = "POST /event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rx->port()) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            test::IdleConnection c(rx->port());
            c.send(head);
            c.send(body);
            std::string reply = c.read_all(60s);
            // Anything that is neither 403 nor 503 counts as other, including an empty reply.
            if (reply.starts_with("HTTP/1.1 403")) ++forbidden;
            else if (reply.starts_with("HTTP/1.1 503")) ++busy;
            else ++other;
        });
    }
    for (auto& c : clients) c.join();
    FloodFigures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // KiB to MiB: a peak 409600 KiB above rss0 gives 400.
    f.peak_mb = (status_kib("VmHWM:") - rss0) / 1024.0;
    // Leaves the receiver a second to release its buffers; the trim then returns free heap pages,
    // so kept_mb is not inflated by memory that malloc merely holds. The receiver is still running
    // at this point.
    std::this_thread::sleep_for(1s);
    malloc_trim(0);
    f.kept_mb = (status_kib("VmRSS:") - rss0) / 1024.0;
    f.forbidden = forbidden;
    f.busy = busy;
    f.other = other;
    rx->stop();
    return f;
}

struct SlowFigures {
    double worst_ms = 0, median_ms = 0;
    int failed = 0;
};

// Times /health while unfinished requests are open. The slow clients never send the blank line
// that ends the headers, so their requests stay incomplete.
SlowFigures slowloris(const ReceiverTuning& t, const std::filesystem::path& dir) {
    auto rx = start(t, dir);
    std::vector<std::unique_ptr<test::IdleConnection>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<test::IdleConnection>(rx->port()));
        slow.back()->send("POST /event HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(1500ms);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rx->port()) + "\r\n\r\n";
    std::vector<double> ms;
    SlowFigures f;
    for (int round = 0; round < 10; ++round) {
        // Sends one more header line on each older connection, so that it does not look idle. With
        // 10 new clients per round, 200 have been opened by the last one.
        for (auto& c : slow) c->send("X-Slow: " + std::to_string(round) + "\r\n");
        // New slow clients keep coming, as an attacker would.
        for (int i = 0; i < 10; ++i) {
            slow.push_back(std::make_unique<test::IdleConnection>(rx->port()));
            slow.back()->send("POST /event HTTP/1.1\r\n");
        }
        auto t0 = Clock::now();
        auto r = test::raw_exchange(rx->port(), health, 10s);
        // Failed requests are timed too, so a timeout shows up in the worst and median figures as
        // well as in failed.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) ++f.failed;
        std::this_thread::sleep_for(300ms);
    }
    std::sort(ms.begin(), ms.end());
    f.worst_ms = ms.back();
    // With ten rounds this is ms[5], the upper of the two middle values.
    f.median_ms = ms[ms.size() / 2];
    slow.clear();
    rx->stop();
    return f;
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / ("ludra_bench_flood_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    nlohmann::json j = {{"token", "wrong-token-wrong-token-wrong-tok"}, {"event", "snapshot"}};
    // The 200 bytes leave room for the other keys and punctuation, 74 bytes here, so the body
    // stays just under 16 MiB. nlohmann::json sorts object keys, so the token comes after the long
    // text, at the very end.
    j["text"] = std::string(16 * 1024 * 1024 - 200, 'p');
    const std::string body = j.dump();

    ReceiverTuning guarded;
    // Starts as a copy, so the two settings differ only in the fields changed below. 1000 is far
    // above the 64 clients of the flood.
    ReceiverTuning open = guarded;
    open.max_large_bodies = 1000;  // admission off
    open.reserved_threads = 0;     // no places kept for whole requests

    auto g = flood(guarded, dir, body);
    auto o = flood(open, dir, body);
    std::printf("flood 64 x 16 MiB, wrong token      peak MB   kept MB   seconds  403/503/other\n");
    std::printf("  limits on                        %7.0f   %7.0f   %7.2f   %d/%d/%d\n", g.peak_mb, g.kept_mb,
                g.seconds, g.forbidden, g.busy, g.other);
    std::printf("  admission off                    %7.0f   %7.0f   %7.2f   %d/%d/%d\n", o.peak_mb, o.kept_mb,
                o.seconds, o.forbidden, o.busy, o.other);
    // A peak that did not grow gives 0 for the ratio instead of a division by zero.
    std::printf("  peak ratio off/on                %7.2f   (goal: on < 400 MB, kept < 50 MB)\n",
                g.peak_mb > 0 ? o.peak_mb / g.peak_mb : 0.0);

    auto gs = slowloris(guarded, dir);
    auto os = slowloris(open, dir);
    std::printf("slow clients (100 + 10/round)      /health median ms   worst ms   failed of 10\n");
    std::printf("  limits on                        %9.1f   %9.1f   %d\n", gs.median_ms, gs.worst_ms, gs.failed);
    std::printf("  reserved_threads = 0             %9.1f   %9.1f   %d\n", os.median_ms, os.worst_ms, os.failed);
    // Each run has stopped its receiver by now, so the shared state folder can go.
    std::filesystem::remove_all(dir);
    return 0;
}
