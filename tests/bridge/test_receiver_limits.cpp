// SPDX-License-Identifier: MIT
// The receiver under hostile or heavy clients, over real loopback sockets:
// oversized heads, slow clients, compressed bodies and their caps, and the
// admission of large bodies. Counts and times are bounded; the tight figures
// live in bench/bench_receiver_flood.
#include "core/bridge/local_receiver.hpp"
#include "core/bridge/receiver_body.hpp"
#include "tests/support/receiver_test_util.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <thread>

namespace ludra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::raw_exchange;

using test::gzip;

// --- pieces without sockets -------------------------------------------------------------

TEST(ReceiverBody, TokenIsFoundWithoutParsing) {
    using S = TokenScan::State;
    // Found needs a plain string under a top-level key. In the second row the scan must step over
    // "inner", which sits deeper, and over a string holding a brace, an escaped quote and a
    // bracket, before it reaches "t1". Missing means the object was read through without such a
    // key. Unknown covers what the scan will not decide: a null value, an escape in the key or the
    // value, an array at the top, a lost comma, an unclosed string, an empty body. The expected
    // value is empty unless the state is Found.
    struct Case {
        std::string body;
        S state;
        std::string value;
    } cases[] = {
        {R"({"token":"abc","event":"x"})", S::Found, "abc"},
        {R"( { "event" : "x", "messages": [{"token":"inner"}, "}\"]"], "n": -1.5e3, "b": true, "token" : "t1" } )",
         S::Found, "t1"},
        {R"({"event":"x","nested":{"token":"no"}})", S::Missing, ""},
        {R"({})", S::Missing, ""},
        {R"({"token":null})", S::Unknown, ""},
        {R"({"token":"a\"b"})", S::Unknown, ""},
        {R"({"\u0074oken":"abc"})", S::Unknown, ""},
        {R"([{"token":"abc"}])", S::Unknown, ""},
        {R"({"event":"x" "token":"abc"})", S::Unknown, ""},
        {R"({"event":"unterminated)", S::Unknown, ""},
        {"", S::Unknown, ""},
    };
    for (const auto& c : cases) {
        auto scan = scan_top_level_token(c.body);
        EXPECT_EQ(scan.state, c.state) << c.body;
        EXPECT_EQ(std::string(scan.value), c.value) << c.body;
    }
}

TEST(ReceiverBody, GzipIsInflatedUnderItsCap) {
    // 3,145,745 bytes: enough whole MiB steps for the progress callback below, plus a tail of 17
    // bytes that does not fill a step.
    const std::string text(3 * 1024 * 1024 + 17, 'x');
    const std::string packed = gzip(text);
    std::string out;
    EXPECT_EQ(gunzip_capped(packed, text.size(), out), InflateResult::Ok);
    EXPECT_EQ(out, text);
    // The gzip format ends with the uncompressed length modulo 2^32, so for a text this small the
    // claim equals the real size.
    EXPECT_EQ(gzip_claimed_size(packed), text.size());
    EXPECT_EQ(gunzip_capped(packed, text.size() - 1, out), InflateResult::TooLarge);
    // out still held the full text from the first call, so being empty now shows that a failed
    // call clears it rather than leaving old or partial data.
    EXPECT_TRUE(out.empty());
    // Told at each MiB; a refusal stops at once.
    std::vector<std::uint64_t> told;
    // The cap of 1 GiB is far above the text, so the callback alone can end this run: it returns
    // true with one entry in told and false with two.
    EXPECT_EQ(gunzip_capped(packed, 1ull << 30, out, [&](std::uint64_t n) {
                  told.push_back(n);
                  return told.size() < 2;
              }),
              InflateResult::Refused);
    EXPECT_EQ(told.size(), 2u);
    // A stream that stops early is Corrupt, even though its first half inflates without trouble.
    // Bytes after a complete stream count as Corrupt too.
    EXPECT_EQ(gunzip_capped(packed.substr(0, packed.size() / 2), 1ull << 30, out), InflateResult::Corrupt);
    EXPECT_EQ(gunzip_capped("not gzip at all", 1ull << 30, out), InflateResult::Corrupt);
    EXPECT_EQ(gunzip_capped(packed + "trailing", 1ull << 30, out), InflateResult::Corrupt);
}

TEST(ReceiverBody, GateAdmitsAFewAtOnce) {
    LargeBodyGate gate(2);
    // The returned handle owns the place: it stays taken while the handle lives, and reset() gives
    // it back.
    auto a = gate.try_enter();
    auto b = gate.try_enter();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(gate.try_enter());
    b.reset();
    EXPECT_TRUE(gate.try_enter());  // released at once
    // The handle from the line above was a temporary and has already been destroyed, so a is the
    // one still inside.
    EXPECT_EQ(gate.inside(), 1u);
}

// --- over loopback ---------------------------------------------------------------------------

class ReceiverLimitsTest : public ::testing::Test {
protected:
    // Call this first in a test: the helpers below dereference rx, which is null until then.
    void start(ReceiverTuning t) { rx = start_local_receiver("", kDefaultMaxBodyBytes, t); }
    // Runs before the fixture's members are destroyed, so the receiver stops while the temporary
    // environment still exists. The check covers a test that ended before start() had set rx.
    void TearDown() override {
        if (rx) rx->stop();
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(rx->port()) + "\r\n"; }
    // The result is somewhat longer than pad, since the JSON around the text adds to it.
    std::string event_body(const std::string& name, const std::string& token, std::size_t pad = 0) const {
        json j = {{"token", token}, {"event", name}};
        if (pad) j["text"] = std::string(pad, 'p');
        return j.dump();
    }
    int health_status(std::chrono::milliseconds timeout) const {
        return raw_exchange(rx->port(), "GET /health HTTP/1.1\r\n" + host() + "\r\n", timeout).status;
    }

    test::TempAppEnv env;
    // Port 0 by convention lets the system choose a free port, so tests ask rx->port() for the
    // real one. Members are destroyed in reverse order, which keeps both environment guards alive
    // until rx is gone.
    test::ScopedEnv port_env{"LUDRA_LOCAL_RECEIVER_PORT", "0"};
    std::shared_ptr<LocalReceiver> rx;
};

TEST_F(ReceiverLimitsTest, OversizedHeadsAre431) {
    start({});
    auto head_with = [&](int lines, std::size_t line_size) {
        std::string req = "GET /health HTTP/1.1\r\n" + host();
        for (int i = 0; i < lines; ++i) req += "X-Pad-" + std::to_string(i) + ": " + std::string(line_size, 'a') + "\r\n";
        return req + "\r\n";
    };
    // With the Host line this makes 99 header lines, which pass; the next request has 151 and is
    // refused for their number.
    EXPECT_EQ(raw_exchange(rx->port(), head_with(98, 10), 5s).status, 200);
    auto many = raw_exchange(rx->port(), head_with(150, 10), 5s);
    EXPECT_EQ(many.status, 431);
    EXPECT_EQ(many.body, R"({"ok":false,"error":"headers_too_large"})");
    // Three header lines in all, so here it is the size, about 140 KiB, that brings the 431.
    EXPECT_EQ(raw_exchange(rx->port(), head_with(2, 70 * 1024), 5s).status, 431);
    // An endless stream of header bytes is cut off at the cap, not buffered.
    test::IdleConnection endless(rx->port());
    ASSERT_TRUE(endless.send("GET /health HTTP/1.1\r\n"));
    bool cut = false;
    // Sends at most about 512 KiB and ends early once a send fails, which means the receiver has
    // closed the connection.
    for (int i = 0; i < 64 && !cut; ++i) cut = !endless.send("X-Junk: " + std::string(8 * 1024, 'j') + "\r\n");
    std::string reply = endless.read_all(5s);
    // Either sign will do: closing a socket with unread input can reset the connection and lose
    // the 431 on its way.
    EXPECT_TRUE(cut || reply.find(" 431 ") != std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(health_status(5s), 200);
}

TEST_F(ReceiverLimitsTest, SlowClientsLeaveThreadsForWholeRequests) {
    ReceiverTuning t;
    t.max_request_threads = 8;
    t.reserved_threads = 2;
    // Longer than the 1.5 s pause below, so admitted slow clients are still there when the first
    // health check runs.
    t.head_deadline = 4s;
    start(t);
    // Twenty clients that send one header line and then wait.
    std::vector<std::unique_ptr<test::IdleConnection>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<test::IdleConnection>(rx->port()));
        // The blank line that ends a head is never sent, so these requests stay incomplete.
        slow.back()->send("POST /event HTTP/1.1\r\n");
    }
    // Those beyond the places for slow clients were answered 503 at once.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(health_status(5s), 200) << "round " << i << ", requests in service " << rx->active_requests();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // Fresh bytes keep the connections from looking idle. Results are ignored because refused
        // clients may already be closed.
        for (auto& c : slow) c->send("X-Slow: 1\r\n");
    }
    auto ok = httplib::Client("127.0.0.1", rx->port()).Post("/event", event_body("status", rx->token()),
                                                           "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 202);
    // The head deadline ends the slow ones, though they keep sending.
    for (int i = 0; i < 80 && rx->active_requests() > 0; ++i) {
        for (auto& c : slow) c->send("X-Slow: 1\r\n");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(rx->active_requests(), 0u);
}

TEST_F(ReceiverLimitsTest, CompressedBodiesCarryTheirTokenInAHeader) {
    ReceiverTuning t;
    t.max_inflated_bytes = 4 * 1024 * 1024;
    start(t);
    httplib::Client c("127.0.0.1", rx->port());
    c.set_read_timeout(20s);
    const std::string body = event_body("snapshot", rx->token(), 2 * 1024 * 1024);
    const std::string packed = gzip(body);
    auto post = [&](const std::string& data, const std::string& header_token) {
        httplib::Headers h = {{"Content-Encoding", "gzip"}};
        // An empty argument leaves the header out altogether, so a missing token and a wrong one
        // are separate cases.
        if (!header_token.empty()) h.emplace("X-Ludra-Token", header_token);
        return c.Post("/event", h, data, "application/json");
    };
    auto ok = post(packed, rx->token());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 202) << ok->body;
    auto events = rx->drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].posted()["text"].get<std::string>().size(), 2u * 1024 * 1024);

    // The third row has the right header token but a wrong one in the body, so both are checked.
    // The 5 MiB of spaces pack small yet pass the 4 MiB cap. Cutting 9 bytes removes the 8-byte
    // gzip trailer and one byte of compressed data.
    struct Case {
        std::string data;
        std::string token;
        int status;
        const char* error;
    } cases[] = {
        {packed, "", 403, "forbidden"},
        {packed, "wrong-token-wrong-token-wrong-tok", 403, "forbidden"},
        {gzip(event_body("snapshot", "wrong-token-wrong-token-wrong-tok")), rx->token(), 403, "forbidden"},
        {gzip(std::string(5 * 1024 * 1024, ' ')), rx->token(), 413, "payload_too_large"},
        {packed.substr(0, packed.size() - 9), rx->token(), 400, "invalid_encoding"},
    };
    for (const auto& k : cases) {
        auto r = post(k.data, k.token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.error;
        EXPECT_EQ(json::parse(r->body)["error"], k.error);
    }
    // The accepted event was taken by the earlier drain, so an empty queue shows that no refused
    // post left one behind.
    EXPECT_TRUE(rx->drain_events().empty());

    // A wrong header token is answered before the body is sent.
    test::IdleConnection conn(rx->port());
    // Ten million bytes are announced and none sent, so a 403 within the read time can come from
    // the head alone.
    ASSERT_TRUE(conn.send("POST /event HTTP/1.1\r\n" + host() + "Content-Encoding: gzip\r\nX-Ludra-Token: nope\r\n" +
                          "Content-Length: 10000000\r\n\r\n"));
    std::string reply = conn.read_all(3s);
    EXPECT_NE(reply.find(" 403 "), std::string::npos) << reply;

    auto unknown = c.Post("/event", {{"Content-Encoding", "br"}}, body, "application/json");
    ASSERT_TRUE(unknown);
    // The body is plain JSON and no header token is given, yet the answer is 415: the encoding's
    // name is judged before either matters.
    EXPECT_EQ(unknown->status, 415);
}

TEST_F(ReceiverLimitsTest, OnlyAFewLargeBodiesAtOnce) {
    ReceiverTuning t;
    t.max_large_bodies = 1;
    start(t);
    // One large body in flight: its head and half of it sent.
    const std::string big = event_body("snapshot", rx->token(), 3 * 1024 * 1024);
    test::IdleConnection holder(rx->port());
    ASSERT_TRUE(holder.send("POST /event HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(big.size()) +
                            "\r\n\r\n" + big.substr(0, big.size() / 2)));
    // The receiver takes the body in on its own threads, so wait up to 2 s for the place to be
    // taken. Otherwise the second post could get in first.
    for (int i = 0; i < 200 && rx->large_body_gate().inside() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rx->large_body_gate().inside(), 1u);

    httplib::Client c("127.0.0.1", rx->port());
    auto second = c.Post("/event", big, "application/json");
    ASSERT_TRUE(second);
    // This body and its token are valid, as the last post of the test shows, so the full gate is
    // the reason for the refusal.
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->body, R"({"ok":false,"error":"busy"})");
    // A gzip body small on the wire but large inflated waits its turn too.
    auto packed = c.Post("/event", {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}}, gzip(big),
                         "application/json");
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->status, 503);
    // Small posts go on.
    auto small = c.Post("/event", event_body("status", rx->token()), "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 202);

    // Both halves are split at the same index, so they join to exactly the announced length.
    ASSERT_TRUE(holder.send(big.substr(big.size() / 2)));
    EXPECT_NE(holder.read_all(5s).find(" 202 "), std::string::npos);
    auto again = c.Post("/event", big, "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 202);
}

// Many large bodies with a wrong token at once: all refused, memory bounded.
long vm_hwm_kib() {
    std::string s = test::read_text("/proc/self/status");
    auto p = s.find("VmHWM:");
    // Skips the six characters of the label; stol passes over the blanks and stops at the unit.
    // The figure is the peak resident size in KiB, so a short spike counts even if the memory has
    // been freed since.
    return p == std::string::npos ? 0 : std::stol(s.substr(p + 6));
}

TEST_F(ReceiverLimitsTest, ParallelLargeBodiesWithAWrongTokenStayBounded) {
    start({});
    const std::string bad = event_body("snapshot", "wrong-token-wrong-token-wrong-tok", 12 * 1024 * 1024);
    // Read after bad is built, so the shared 12 MiB text is not counted as growth.
    const long before = vm_hwm_kib();
    std::vector<std::thread> threads;
    std::atomic<int> forbidden{0}, busy{0}, other{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            // Raw sends of the one shared text: the clients add no copies.
            test::IdleConnection conn(rx->port());
            conn.send("POST /event HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(bad.size()) +
                      "\r\n\r\n");
            // The result is ignored because the receiver may answer and close before taking the
            // whole body; the reply decides the outcome.
            conn.send(bad);
            std::string reply = conn.read_all(30s);
            if (reply.starts_with("HTTP/1.1 403")) ++forbidden;
            else if (reply.starts_with("HTTP/1.1 503")) ++busy;
            else ++other;
        });
    }
    // The threads use locals of this test by reference, so they must end before the counters are
    // read or the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(forbidden.load(), 1);
    // How the 16 split between 403 and 503 depends on timing, so just the sum is fixed, along with
    // at least one body that got as far as the token check.
    EXPECT_EQ(forbidden.load() + busy.load(), 16);
    // Generous: the body text of the clients themselves is shared; the
    // receiver holds at most a few bodies.
    EXPECT_LT(vm_hwm_kib() - before, 400 * 1024) << "peak grew by " << (vm_hwm_kib() - before) / 1024 << " MiB";
    EXPECT_EQ(health_status(5s), 200);
}

}  // namespace
}  // namespace ludra
