// SPDX-License-Identifier: MIT
// Receiver throughput and latency over real loopback HTTP: small events from
// 8 concurrent clients (each post on its own connection, as the extension
// does), and the time to accept one 16 MiB post.
#include "bench/bench_timing.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ludra;
using ludra::bench::Clock;
using ludra::bench::ms_since;
using ludra::bench::percentile;

namespace {

// CPU time the whole process has used so far, user plus system, in milliseconds. The receiver and
// the client threads share this process, so the difference between two calls covers both. A
// timeval of 2 s and 500000 us becomes 2000 + 500 = 2500 ms.
double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Figures of one run_small_events call. The latencies include failed posts, since each post is
// timed before its status is checked.
struct RunFigures {
    double cpu_us_per_event = 0;
    double events_per_s = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t drained = 0;
    std::size_t failures = 0;
};

// Client threads post while the calling thread empties the receiver, so events do not pile up for
// the whole run. Blocks until each client has made its per_client posts.
RunFigures run_small_events(LocalReceiver& rx, int clients, int per_client) {
    nlohmann::json ev = {{"token", rx.token()},
                         {"event", "status"},
                         {"source", {{"url", "https://claude.ai/chat/x"}, {"title", "Bench"}}},
                         {"payload", {{"pageState", "ready"}, {"url", "https://claude.ai/chat/x"}}}};
    const std::string body = ev.dump();
    // One slot per client, sized before the threads start: each thread appends to its own vector
    // without a lock, and its reference stays valid. The slots are read only after the joins.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> failures{0};
    std::atomic<int> finished{0};
    // Holds the threads back until both clocks have been read, so the cost of creating them stays
    // out of the figures.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", rx.port());
            cli.set_tcp_nodelay(true);
            auto& mine = lat[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(per_client));
            while (!go) std::this_thread::yield();
            for (int i = 0; i < per_client; ++i) {
                auto t0 = Clock::now();
                auto r = cli.Post("/event", body, "application/json");
                mine.push_back(ms_since(t0));
                // An empty result means no HTTP reply came back, so it has to be tested before the
                // status is read.
                if (!r || r->status != 202) ++failures;
            }
            ++finished;
        });
    }
    // The main loop drains every 100 ms; drain on that rhythm meanwhile.
    std::size_t drained = 0;
    const double cpu0 = process_cpu_ms();
    auto t0 = Clock::now();
    go = true;
    // The count is checked only between sleeps, so total_ms runs to the end of a 100 ms step:
    // posts done after 1.93 s are timed as about 2.0 s.
    while (finished.load() < clients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drained += rx.drain_events().size();
    }
    double total_ms = ms_since(t0);
    const double cpu_ms = process_cpu_ms() - cpu0;
    for (auto& t : threads) t.join();
    // Picks up events that arrived after the loop's last drain; with the clients joined, no more
    // are being posted.
    drained += rx.drain_events().size();

    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    RunFigures f;
    // 8 clients with 2500 posts make 20000 events: 2000 ms of wall time gives 10000 events/s, and
    // 1000 ms of CPU gives 50 us per event.
    f.events_per_s = static_cast<double>(clients) * per_client / (total_ms / 1000.0);
    f.cpu_us_per_event = cpu_ms * 1000.0 / (static_cast<double>(clients) * per_client);
    f.p50_ms = percentile(all, 0.50);
    f.p99_ms = percentile(all, 0.99);
    f.drained = drained;
    f.failures = failures;
    return f;
}

// Builds an event of exactly kDefaultMaxBodyBytes: the loop stops suffix.size() short and the
// suffix fills the rest. The JSON is joined by hand, so the token goes in unescaped and must hold
// no quotes or backslashes.
std::string big_image_event(const std::string& token) {
    const std::string prefix = "{\"token\":\"" + token + "\",\"event\":\"image\",\"payload\":{\"key\":\"img-1\",\"data_uri\":\"data:image/png;base64,";
    const std::string suffix = "\"}}";
    std::string body = prefix;
    body.reserve(kDefaultMaxBodyBytes);
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same body on every run, so runs can be compared.
    std::mt19937 rng(7);
    while (body.size() < kDefaultMaxBodyBytes - suffix.size()) body += b64[rng() % 64];
    body += suffix;
    return body;
}

std::string big_snapshot_event(const std::string& token) {
    // A conversation of 1,000 messages padded to 16 MiB with text.
    nlohmann::json msgs = nlohmann::json::array();
    // With a 16 MiB limit this is (16777216 - 4096) / 1000 - 64 = 16709 bytes of text per message.
    // The 4096 leaves room for the envelope and the 64 for each message's keys and punctuation, at
    // most 48 bytes, so the dump stays under the limit.
    const std::size_t per = (kDefaultMaxBodyBytes - 4096) / 1000 - 64;
    for (int i = 0; i < 1000; ++i) {
        std::string text = "Message " + std::to_string(i) + " \xE6\x97\xA5\xE6\x9C\xAC ";
        // Sizes are in bytes. The text so far is at most 19 bytes, so this only pads and cannot
        // cut a UTF-8 character in two.
        text.resize(per, 'x');
        msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", text}, {"code_blocks", nlohmann::json::array()}});
    }
    nlohmann::json ev = {{"token", token},
                         {"event", "snapshot"},
                         {"source", {{"url", "https://claude.ai/chat/x"}, {"title", "Bench"}}},
                         {"payload", {{"messages", msgs}, {"timestamp", "2026-06-13T14:04:48.799Z"}}}};
    return ev.dump();
}

// Posts `body` from a socket of our own: the request sits in memory already
// touched, as the browser's would, so the figure is the receiver's time.
double raw_post_ms(int port, const std::string& request, int& status) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The time covers connecting, sending and reading the reply, but not creating the socket.
    auto t0 = Clock::now();
    status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the peer into an error return; otherwise SIGPIPE would end the process.
            auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        std::string reply;
        for (;;) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            // The connection may stay open after the reply, so waiting for its end could block.
            // The end of the headers plus a closing brace is taken as a complete JSON reply.
            if (reply.find("\r\n\r\n") != std::string::npos && reply.find("}") != std::string::npos) break;
        }
        // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9. A failed connect or
        // a shorter reply leaves status at 0, which the caller counts as a failure.
        if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
    }
    double ms = ms_since(t0);
    ::close(fd);
    return ms;
}

// Builds the request once, outside the timed part, and returns the median of the posts answered
// with 202.
double time_big_post(LocalReceiver& rx, const std::string& body, int runs) {
    std::string request = "POST /event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rx.port()) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        int status = 0;
        double ms = raw_post_ms(rx.port(), request, status);
        if (status != 202) {
            std::printf("  big post failed: %d\n", status);
            continue;
        }
        times.push_back(ms);
        // Empties the receiver between posts, so one big event is not still queued when the next
        // is timed.
        rx.drain_events();
    }
    std::printf("    runs:");
    for (double t : times) std::printf(" %.1f", t);
    std::printf("\n");
    return percentile(times, 0.5);
}

}  // namespace

int main() {
    // The process id keeps benchmarks running at the same time out of each other's folder.
    auto tmp = std::filesystem::temp_directory_path() / ("ludra_bench_receiver_" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    // The environment is set before the receiver starts, so that start-up already sees the private
    // folder and port 0. The real port is read from rx afterwards.
    set_env("LOCALAPPDATA", tmp.string());
    set_env("LUDRA_LOCAL_RECEIVER_PORT", "0");
    register_tool(claude_tool_config());

    auto rx = start_local_receiver("Claude_Ludra");
    std::printf("receiver on 127.0.0.1:%d\n", rx->port());

    run_small_events(*rx, 8, 200);  // warm-up
    auto one = run_small_events(*rx, 1, 3000);
    auto eight = run_small_events(*rx, 8, 2500);
    for (const auto* f : {&one, &eight}) {
        std::printf("small events, %d client%s: %6.0f events/s  p50 %.3f ms  p99 %.3f ms  CPU %.0f us/event "
                    "(clients included)  failures %zu, drained %zu\n",
                    f == &one ? 1 : 8, f == &one ? " " : "s", f->events_per_s, f->p50_ms, f->p99_ms,
                    f->cpu_us_per_event, f->failures, f->drained);
    }
    std::printf("goal: >= 5000 events/s, p99 < 5 ms with 8 clients\n");

    const std::string image = big_image_event(rx->token());
    const std::string snapshot = big_snapshot_event(rx->token());
    // The arguments are evaluated before printf writes, so the "runs:" line of time_big_post
    // appears above this one.
    std::printf("16 MiB image event (%zu bytes)    : median %.1f ms to 202 over 9 posts\n", image.size(),
                time_big_post(*rx, image, 9));
    std::printf("16 MiB snapshot, 1,000 messages (%zu bytes): median %.1f ms to 202 over 9 posts\n",
                snapshot.size(), time_big_post(*rx, snapshot, 9));
    std::printf("goal: 16 MiB accepted in < 150 ms\n");

    rx->stop();
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed clean-up does not
    // spoil a finished run.
    std::filesystem::remove_all(tmp, ec);
    return 0;
}
