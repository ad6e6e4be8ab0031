// SPDX-License-Identifier: MIT
// The receiver over real loopback HTTP: routes, codes, headers, files, limits.
#include "core/base/tool_config.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/bridge/receiver_dispatch.hpp"
#include "tests/support/receiver_test_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace ludra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::raw_exchange;

// Drives a running receiver over loopback, from its routes and error words to its files, start-up,
// port choice and thread limits. The fixture sets up a temporary environment and port 0 first,
// then SetUp starts the receiver with whatever tuning() returns; derived fixtures override that to
// shorten time-outs or lower the thread limits. Requests go through an httplib client, or through
// raw_exchange where the bytes must differ from what a regular client sends. Accepted posts land
// in the receiver's queues, which the tests drain to prove what was kept. Tests without the
// fixture start receivers of their own and stop them before returning.
class ReceiverHttpTest : public ::testing::Test {
protected:
    // The start is here and not in a constructor because tuning() is virtual: during base
    // construction the override of a derived fixture would not be called.
    void SetUp() override { rx = start_local_receiver("", kDefaultMaxBodyBytes, tuning()); }
    void TearDown() override {
        // A test may stop the receiver itself or reset the pointer; stop() can be repeated, a null
        // pointer cannot be called.
        if (rx) rx->stop();
    }
    virtual ReceiverTuning tuning() { return ReceiverTuning{}; }

    // Makes a new client for the port actually bound, which is known only after the start. The 20
    // s limits leave room for the 16 MiB bodies and keep a hung receiver from blocking the run for
    // good.
    std::unique_ptr<httplib::Client> client() {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", rx->port());
        c->set_tcp_nodelay(true);
        c->set_read_timeout(20s);
        c->set_write_timeout(20s);
        return c;
    }

    // The extra members go in first, so the valid token and the event name win over members of the
    // same name.
    std::string event_body(const std::string& name, json extra = json::object()) {
        json j = extra;
        j["token"] = rx->token();
        j["event"] = name;
        return j.dump();
    }

    httplib::Result post_event(const std::string& body, const std::string& path = "/event") {
        return client()->Post(path, body, "application/json");
    }

    std::filesystem::path state_dir() const { return env.local_app_data() / "Claude_Ludra"; }

    test::TempAppEnv env;
    // Port 0 lets the system choose a free port, so tests do not compete for a fixed one. It must
    // be set before SetUp reads it, which holds because members are constructed first.
    test::ScopedEnv port_env{"LUDRA_LOCAL_RECEIVER_PORT", "0"};
    std::shared_ptr<LocalReceiver> rx;
};

// Needs a result that arrived: a failed request has no response to read, so callers normally
// assert the result before this.
json body_json(const httplib::Result& r) { return json::parse(r->body); }

TEST_F(ReceiverHttpTest, HealthAnswersWithHeadersOfTheProtocol) {
    auto r = client()->Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Compared as text and not as JSON, so the order of the keys and the lack of blanks are part
    // of the check.
    EXPECT_EQ(r->body, R"({"ok":true,"tool":"claude_ludra","version":1})");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->get_header_value("Server"), "ClaudeLudraReceiver/1.0");
    EXPECT_EQ(r->get_header_value("Connection"), "close");
    // Without this header a browser does not let a page of another origin read the answer.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ReceiverHttpTest, BridgeInfoNamesTheReceiver) {
    // One waiting command gives pending_commands something other than zero to show.
    rx->enqueue_command("capture_snapshot");
    auto r = client()->Get("/bridge-info/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    json j = body_json(r);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["tool"], "claude_ludra");
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["host"], "127.0.0.1");
    EXPECT_EQ(j["port"], rx->port());
    EXPECT_EQ(j["token"], rx->token());
    EXPECT_EQ(j["pending_commands"], 1);
    EXPECT_EQ(rx->token().size(), 32u);
    // The alphabet needs no escaping in a URL, which matters because /command/next takes the token
    // as a query parameter.
    EXPECT_EQ(rx->token().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

// The answer carries the token, so the Origin header decides who gets it. Even the receiver's own
// address is refused as an origin; a request without the header passes.
TEST_F(ReceiverHttpTest, BridgeInfoOnlyToThePinnedExtensionOrNoOrigin) {
    const std::string own = "http://127.0.0.1:" + std::to_string(rx->port());
    struct Case {
        std::optional<std::string> origin;
        int status;
    } cases[] = {
        {std::nullopt, 200},
        {"chrome-extension://" + rx->extension_id(), 200},
        {"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba", 403},
        {own, 403},
        {"http://localhost:" + std::to_string(rx->port()), 403},
        {"http://evil.example", 403},
        {"https://claude.ai", 403},
        {"null", 403},
        {"http://127.0.0.1:" + std::to_string(rx->port() + 1), 403},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        // A row without an origin must send no header at all, since an empty Origin value is a
        // different case and is refused.
        if (c.origin) h.emplace("Origin", *c.origin);
        auto r = client()->Get("/bridge-info", h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.origin.value_or("<none>");
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        if (c.status == 403) {
            EXPECT_EQ(r->body, R"({"ok":false,"error":"forbidden"})");
            // A refusal must not give away the token in its body.
            EXPECT_EQ(r->body.find(rx->token()), std::string::npos);
        }
    }
}

// The Host header has to name this receiver, port included. /nothing shows the order of the
// checks: an allowed host reaches routing and gets 404, any other host gets 403 for the same
// target.
TEST_F(ReceiverHttpTest, RequestsNamingAnotherHostAreRefusedBeforeAnyRoute) {
    const int port = rx->port();
    const std::string p = std::to_string(port);
    struct Case {
        std::string host_line;  // empty: no Host header
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + p, 200},
        {"Host: localhost:" + p, 200},
        {"Host: LOCALHOST:" + p, 200},
        {"Host: [::1]:" + p, 200},
        {"Host: rebind.evil.example:" + p, 403},
        {"Host: 127.0.0.1", 403},
        {"Host: 127.0.0.1:" + std::to_string(port + 1), 403},
        {"Host: 127.0.0.2:" + p, 403},
        {"", 403},
    };
    for (const auto& c : cases) {
        // With an empty row nothing is added, so the request goes out with no Host header. An HTTP
        // client would fill one in, hence the raw exchange.
        std::string head = c.host_line.empty() ? std::string() : c.host_line + "\r\n";
        for (std::string target : {"/health", "/bridge-info", "/nothing"}) {
            auto reply = raw_exchange(port, "GET " + target + " HTTP/1.1\r\n" + head + "\r\n", 5s);
            if (c.status == 200 && target == "/nothing") {
                EXPECT_EQ(reply.status, 404) << c.host_line;
                continue;
            }
            EXPECT_EQ(reply.status, c.status) << c.host_line << " " << target;
            if (c.status == 403) { EXPECT_EQ(reply.body, R"({"ok":false,"error":"forbidden"})"); }
        }
        // An event post with a valid token is refused just the same.
        auto post = raw_exchange(port,
                                 "POST /event HTTP/1.1\r\n" + head + "Content-Length: " +
                                     std::to_string(event_body("status").size()) + "\r\n\r\n" + event_body("status"),
                                 5s);
        // An accepted event answers 202 where the GET routes answer 200, so the expected status is
        // translated from the table.
        EXPECT_EQ(post.status, c.status == 200 ? 202 : 403) << c.host_line;
    }
    EXPECT_EQ(rx->drain_events().size(), 4u);  // only the four allowed hosts
}

TEST_F(ReceiverHttpTest, CommandNextChecksTheTokenAndHandsOutOldestFirst) {
    auto c = client();
    // An empty queue is no error: the command is null and the status stays 200.
    auto r = c->Get("/command/next?token=" + rx->token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true,"command":null})");

    // The blanks around the name are trimmed before it is handed out, as the first reply below
    // shows.
    rx->enqueue_command("  capture_snapshot ", json{{"reason", "save_once"}});
    rx->enqueue_command("get_dom_messages");
    // Missing, empty, wrong and overlong tokens are all refused. The last is the right token plus
    // one character, so matching only the beginning is not enough.
    for (const std::string& bad : std::vector<std::string>{"/command/next", "/command/next?token=", "/command/next?token=wrong",
                            "/command/next?token=" + rx->token() + "x"}) {
        auto denied = c->Get(bad);
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 403) << bad;
        EXPECT_EQ(denied->body, R"({"ok":false,"error":"forbidden"})");
    }
    // A refused request must not take a command from the queue.
    EXPECT_EQ(rx->pending_command_count(), 2u);

    // Of two token parameters the first counts, so the wrong second one does no harm. The trailing
    // slash before the query is dropped as on other routes.
    auto first = c->Get("/command/next/?token=" + rx->token() + "&token=other");
    ASSERT_TRUE(first);
    json j = body_json(first);
    EXPECT_EQ(j["command"]["command"], "capture_snapshot");
    EXPECT_EQ(j["command"]["payload"], (json{{"reason", "save_once"}}));
    // A UTC time in whole seconds such as 2026-06-13T14:04:48+00:00 has 25 characters.
    EXPECT_EQ(j["command"]["queued_at"].get<std::string>().size(), 25u);
    // A command queued without a payload is delivered with an empty object, not null. Taking it
    // empties the queue.
    EXPECT_EQ(body_json(c->Get("/command/next?token=" + rx->token()))["command"]["payload"], json::object());
    EXPECT_EQ(rx->pending_command_count(), 0u);
}

// The table of the event route: every malformed post gets its word and
// changes nothing.
TEST_F(ReceiverHttpTest, EventPostErrorsChangeNothing) {
    // One state entry and one waiting command are put in place so that the checks after the loop
    // would notice a refused post that altered either.
    rx->set_widget_state(json{{"lang", "ja"}});
    rx->enqueue_command("capture_snapshot");
    const int port = rx->port();
    const std::string token = rx->token();
    // 300 levels exceed the parser's limit of 256, although the brackets are balanced and the
    // token is right.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    struct Case {
        const char* name;
        std::string body;
        // With nullopt the helper announces the size of the body. The two oversized rows announce
        // far more than their two bytes, so the 413 has to come from the header, before the body
        // is read.
        std::optional<std::string> content_length;  // "" = header left out
        int status;
        const char* error;
    } cases[] = {
        {"array", "[]", std::nullopt, 400, "invalid_payload"},
        {"string", "\"text\"", std::nullopt, 400, "invalid_payload"},
        {"no length", R"({"event":"status"})", std::string(), 411, "length_required"},
        {"length not a number", "{}", std::string("12abc"), 411, "length_required"},
        {"negative length", "{}", std::string("-5"), 411, "length_required"},
        {"too large", "{}", std::string("16777217"), 413, "payload_too_large"},
        {"huge length", "{}", std::string("99999999999999999999999"), 413, "payload_too_large"},
        {"not json", "{event: status}", std::nullopt, 400, "invalid_json"},
        {"empty body", "", std::nullopt, 400, "invalid_json"},
        {"invalid utf-8", "{\"token\":\"" + token + "\",\"event\":\"st\xff\xfe\"}", std::nullopt, 400,
         "invalid_json"},
        {"lone surrogate", "{\"token\":\"" + token + "\",\"event\":\"\\ud800\"}", std::nullopt, 400, "invalid_json"},
        {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"" + token + "\",\"event\":\"status\"}", std::nullopt, 400,
         "invalid_json"},
        {"deep nesting", "{\"token\":\"" + token + "\",\"event\":\"status\",\"x\":" + deep + "}", std::nullopt, 400,
         "invalid_json"},
        {"wrong token", R"({"token":"nope","event":"status"})", std::nullopt, 403, "forbidden"},
        {"token missing", R"({"event":"status"})", std::nullopt, 403, "forbidden"},
        {"token null", R"({"token":null,"event":"status"})", std::nullopt, 403, "forbidden"},
        {"event missing", "{\"token\":\"" + token + "\"}", std::nullopt, 400, "event_required"},
        {"event empty", "{\"token\":\"" + token + "\",\"event\":\"\"}", std::nullopt, 400, "event_required"},
    };
    for (const auto& c : cases) {
        // An array or string is called invalid_payload although it carries no token, so the shape
        // of the body is judged before the token. An empty body has a valid length of 0 and fails
        // only as JSON.
        auto reply = raw_exchange(port, test::http_post(port, "/event", c.body, c.content_length), 5s);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, std::string(R"({"ok":false,"error":")") + c.error + "\"}") << c.name;
        EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8") << c.name;
    }
    EXPECT_TRUE(rx->drain_events().empty());
    EXPECT_TRUE(rx->drain_widget_actions().empty());
    EXPECT_EQ(rx->pending_command_count(), 1u);
    EXPECT_EQ(rx->get_widget_state(), (json{{"lang", "ja"}}));
}

TEST_F(ReceiverHttpTest, AcceptedEventsAreQueuedByKindWithTheWidgetState) {
    // Sent before any state is set, so the reply has no widget_state member at all.
    auto r = post_event(event_body("snapshot", json{{"payload", {{"messages", json::array()}}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, R"({"ok":true,"accepted":"snapshot"})");  // no widget state yet

    // The main thread is woken for each widget action, not for other events.
    std::atomic<int> wakes{0};
    // The listener runs on the receiver's threads, hence the atomic counter.
    rx->set_action_listener([&wakes] { ++wakes; });
    rx->set_widget_state(json{{"lang", "en"}, {"realtime_state", false}});
    // States merge key by key: lang changes from "en" to "ja", realtime_state stays false from the
    // first call, and dialog_topmost is added.
    rx->set_widget_state(json{{"dialog_topmost", true}, {"lang", "ja"}});
    rx->set_widget_state(json::array({1, 2}));  // not a map: ignored
    // A post to the root counts as an event just like one to /event, and neither a trailing slash
    // nor a query changes that. The empty string is sent as "/", so the root is tried twice.
    for (std::string path : {"/event/", "/", "/event?x=1", ""}) {
        auto w = post_event(event_body("widget_save_open"), path.empty() ? "/" : path);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->status, 202) << path;
        json j = body_json(w);
        EXPECT_EQ(j["accepted"], "widget_save_open");
        EXPECT_EQ(j["widget_state"], (json{{"lang", "ja"}, {"realtime_state", false}, {"dialog_topmost", true}}));
    }
    // Checked as soon as the last reply is in, so the listener has to be called before the reply
    // reaches the client.
    EXPECT_EQ(wakes, 4);
    auto events = rx->drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "snapshot");
    EXPECT_EQ(events[0].path, "/event");
    EXPECT_EQ(events[0].client_ip, "127.0.0.1");
    EXPECT_EQ(events[0].posted()["token"], rx->token());  // the whole object, as received
    EXPECT_EQ(events[0].received_at.size(), 25u);
    EXPECT_TRUE(events[0].received_at.ends_with("+00:00"));
    auto actions = rx->drain_widget_actions();
    ASSERT_EQ(actions.size(), 4u);
    // The path is kept as sent, with its query, although routing ignored that part.
    EXPECT_EQ(actions[2].path, "/event?x=1");
    EXPECT_TRUE(rx->drain_widget_actions().empty());
    // The listener holds a reference to the local counter, which is gone by the time TearDown
    // stops the receiver, so it is taken out here. The post that follows shows that actions are
    // still accepted without one.
    rx->set_action_listener({});
    ASSERT_TRUE(post_event(event_body("widget_settings")));
    EXPECT_EQ(wakes, 4);
}

TEST_F(ReceiverHttpTest, BodyLimitIsExactly16MiB) {
    const std::string prefix = "{\"token\":\"" + rx->token() + "\",\"event\":\"image\",\"pad\":\"";
    const std::string suffix = "\"}";
    // The padding fills what prefix and suffix leave free, so the whole body, not the padding,
    // comes to 16777216 bytes.
    std::string body = prefix + std::string(kDefaultMaxBodyBytes - prefix.size() - suffix.size(), 'A') + suffix;
    ASSERT_EQ(body.size(), kDefaultMaxBodyBytes);
    auto ok = post_event(body);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 202);

    // One byte more inside the padding keeps the JSON valid, so size is the only ground for
    // refusal.
    body.insert(prefix.size(), "B");
    auto too_big = post_event(body);
    // The refusal can be decided while the client is still sending its 16 MiB. The client must
    // nevertheless receive the 413 and not a broken connection, which is why the transport error
    // is printed.
    ASSERT_TRUE(too_big) << httplib::to_string(too_big.error());
    EXPECT_EQ(too_big->status, 413);
    EXPECT_EQ(too_big->body, R"({"ok":false,"error":"payload_too_large"})");

    auto events = rx->drain_events();
    ASSERT_EQ(events.size(), 1u);
    // Takes a reference to avoid copying the long string just to measure it.
    EXPECT_EQ(events[0].posted()["pad"].get_ref<const std::string&>().size(),
              kDefaultMaxBodyBytes - prefix.size() - suffix.size());
}

// Clients that stall: a short read time-out keeps these quick.
class ReceiverQuickTimeoutTest : public ReceiverHttpTest {
protected:
    ReceiverTuning tuning() override {
        ReceiverTuning t;
        // Long enough for a loopback request to arrive, and well below the 3 s and 5 s that the
        // tests wait.
        t.read_timeout = 400ms;
        return t;
    }
};

TEST_F(ReceiverQuickTimeoutTest, ShortBodyTimesOutAsReadFailed) {
    auto body = event_body("status");
    // Ten bytes are sent under the full length, so the receiver waits for the rest until its 400
    // ms run out. The client waits up to 5 s and therefore sees the answer, not its own time-out.
    auto reply = raw_exchange(rx->port(), test::http_post(rx->port(), "/event", body.substr(0, 10),
                                                          std::to_string(body.size())),
                              5s);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"ok":false,"error":"read_failed"})");
    // The client gave up sending (half close): same answer, without waiting.
    auto half = raw_exchange(rx->port(), test::http_post(rx->port(), "/event", body.substr(0, 10),
                                                         std::to_string(body.size())),
                             5s, true);
    EXPECT_EQ(half.status, 400);
    EXPECT_TRUE(rx->drain_events().empty());
}

TEST_F(ReceiverQuickTimeoutTest, IdleClientIsDroppedAfterTheReadTimeout) {
    test::IdleConnection idle(rx->port());
    ASSERT_TRUE(idle.connected());
    // The connection never sends a byte, so there is no request to answer; the receiver just
    // closes it.
    EXPECT_TRUE(idle.closed_by_server(3s));
    // The client can see the close before the receiver has finished its bookkeeping, so the count
    // gets up to 1 s (100 times 10 ms) to reach zero.
    for (int i = 0; i < 100 && rx->active_requests() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rx->active_requests(), 0u);
    // The receiver goes on serving.
    auto r = client()->Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ReceiverHttpTest, MethodsOtherThanGetAndPostAre501) {
    auto c = client();
    // The body and token are those of a valid event, so the method alone causes the refusal.
    auto put = c->Put("/event", event_body("status"), "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 501);
    EXPECT_EQ(put->body, R"({"ok":false,"error":"not_implemented"})");
    auto del = c->Delete("/event");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 501);
    // Browsers send OPTIONS before certain cross-origin requests. A 501 without the allow header
    // makes them give up on the real request.
    auto options = c->Options("/event");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 501);
    EXPECT_FALSE(options->has_header("Access-Control-Allow-Origin"));
    auto head = c->Head("/health");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 501);
    // TRACE is written out by hand, with a valid Host header so that the 403 for a wrong host does
    // not come first.
    auto trace = raw_exchange(rx->port(), "TRACE / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rx->port()) + "\r\n\r\n", 5s);
    EXPECT_EQ(trace.status, 501);
    EXPECT_TRUE(rx->drain_events().empty());
}

TEST_F(ReceiverHttpTest, CompressedAndRangedRequestsAreAnsweredWhole) {
    // The protocol reads raw bytes and answers whole, uncompressed bodies,
    // whatever encodings the client offers.
    httplib::Headers h{{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-3"}};
    auto r = client()->Get("/health", h);
    ASSERT_TRUE(r);
    // The range is ignored: a receiver that honoured it would answer 206 with four bytes.
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_EQ(r->body, R"({"ok":true,"tool":"claude_ludra","version":1})");
    // A body declared gzip is inflated by the receiver, not by the HTTP
    // layer: without the header token it is refused, and plain JSON
    // declared gzip is no gzip.
    auto body = event_body("status");
    auto reply = raw_exchange(rx->port(),
                              test::http_post(rx->port(), "/event", body, std::nullopt, "Content-Encoding: gzip\r\n"),
                              5s);
    // The token inside the body does not help here, because it could be read only after inflating.
    // The header token is checked first, so nothing is unpacked for a sender without it.
    EXPECT_EQ(reply.status, 403);
    auto plain = raw_exchange(rx->port(),
                              test::http_post(rx->port(), "/event", body, std::nullopt,
                                              "Content-Encoding: gzip\r\nX-Ludra-Token: " + rx->token() + "\r\n"),
                              5s);
    // With the header token the receiver gets as far as inflating, and the plain JSON fails there.
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, R"({"ok":false,"error":"invalid_encoding"})");
    auto identity = raw_exchange(
        rx->port(), test::http_post(rx->port(), "/event", body, std::nullopt, "Content-Encoding: identity\r\n"), 5s);
    // "identity" means no encoding, so the body is parsed directly and its own token is enough.
    EXPECT_EQ(identity.status, 202);
    // Nor is a body announced as a form taken apart.
    auto form = raw_exchange(
        rx->port(),
        test::http_post(rx->port(), "/event", body, std::nullopt, "Content-Type: multipart/form-data; boundary=zz\r\n"),
        5s);
    EXPECT_EQ(form.status, 202);
    // The identity post and the one labelled as a form were kept; the two declared gzip were not.
    EXPECT_EQ(rx->drain_events().size(), 2u);
}

// Eight threads send 100 posts each, with ids from 0 to 799 that occur once. Every fourth is a
// widget action, so 200 go to one queue and 600 to the other while the test thread empties both.
TEST_F(ReceiverHttpTest, ParallelPostsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own client, so the posts really run side by side instead of
            // taking turns on one connection.
            auto c = client();
            for (int i = 0; i < kPerThread; ++i) {
                std::string name = (i % 4 == 0) ? "widget_toggle_topmost" : "status";
                auto r = c->Post("/event", event_body(name, json{{"id", t * kPerThread + i}}), "application/json");
                if (r && r->status == 202) ++accepted;
            }
            // Counted whether or not the posts succeeded, so the loop below ends even when some
            // are refused.
            ++finished;
        });
    }
    // Drain while posting, as the main loop does.
    std::set<int> seen;
    std::size_t drained = 0;
    // Keeps a total as well as the set of ids: a lost event makes both fall short of 800, while
    // one handed out twice raises the total but not the set.
    auto drain = [&] {
        for (auto& list : {rx->drain_events(), rx->drain_widget_actions()}) {
            for (const auto& ev : list) {
                seen.insert(ev.posted()["id"].get<int>());
                ++drained;
            }
        }
    };
    while (finished.load() < kThreads) {
        drain();
        std::this_thread::sleep_for(1ms);
    }
    for (auto& th : threads) th.join();
    // Events may have arrived between the last pass of the loop and the end of the threads, so a
    // final drain picks them up.
    drain();
    EXPECT_EQ(accepted.load(), kThreads * kPerThread);
    EXPECT_EQ(drained, static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(ReceiverHttpTest, ExtraRouterServesOtherRoutes) {
    std::vector<std::tuple<std::string, std::string, QueryParams, std::string>> calls;
    std::mutex m;
    rx->set_extra_router([&](const std::string& method, const std::string& route, const QueryParams& q,
                             const std::string& body) -> std::optional<RouteAnswer> {
        {
            // The router is called on the receiver's request threads while the list belongs to the
            // test, so access to it takes the mutex. The call is recorded before the router may
            // throw.
            std::lock_guard lock(m);
            calls.emplace_back(method, route, q, body);
        }
        if (route == "/import/boom") throw std::runtime_error("boom");
        // An empty optional means the route is not the router's, and the receiver answers 404
        // itself.
        if (!route.starts_with("/import")) return std::nullopt;
        return RouteAnswer{201, "text/html; charset=utf-8", "<p>" + method + "</p>"};
    });
    auto c = client();
    auto get = c->Get("/import/?a=1&a=2&b=x%20y&c=%E6%97%A5");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 201);
    EXPECT_EQ(get->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get->get_header_value("Server"), "ClaudeLudraReceiver/1.0");
    EXPECT_EQ(get->body, "<p>GET</p>");

    // The token is wrong and the call still goes through: for these routes the receiver leaves any
    // token check to the router.
    auto post = c->Post("/import/upload?token=whatever", "raw bytes", "application/octet-stream");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 201);

    auto unknown = c->Get("/elsewhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"ok":false,"error":"not_found"})");
    // An exception from the router becomes a 500 with a fixed word; its text "boom" does not reach
    // the client.
    auto failing = c->Post("/import/boom", "x", "text/plain");
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 500);
    EXPECT_EQ(failing->body, R"({"ok":false,"error":"handler_failed"})");
    // The body limit applies to these routes too, again judged by the announced length.
    auto too_big = raw_exchange(rx->port(), test::http_post(rx->port(), "/import/up", "x", "16777217"), 5s);
    EXPECT_EQ(too_big.status, 413);
    // On these routes a negative length is answered like one that is too large, with 413, where
    // /event answers 411.
    auto negative = raw_exchange(rx->port(), test::http_post(rx->port(), "/import/up", "", "-1"), 5s);
    EXPECT_EQ(negative.status, 413);
    // A missing length is taken as an empty body here, whereas /event insists on the header.
    auto no_length = raw_exchange(rx->port(), test::http_post(rx->port(), "/import/none", "", ""), 5s);
    EXPECT_EQ(no_length.status, 201);

    std::lock_guard lock(m);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::get<0>(calls[0]), "GET");
    EXPECT_EQ(std::get<1>(calls[0]), "/import");
    // The router gets its query already decoded and grouped: both values of "a" in order, %20 as a
    // blank, and %E6%97%A5 as the three bytes of one character.
    EXPECT_EQ(std::get<2>(calls[0]),
              (QueryParams{{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {"\xE6\x97\xA5"}}}));
    EXPECT_EQ(std::get<3>(calls[0]), "");
    EXPECT_EQ(std::get<0>(calls[1]), "POST");
    EXPECT_EQ(std::get<3>(calls[1]), "raw bytes");
    EXPECT_EQ(std::get<1>(calls.back()), "/import/none");
    EXPECT_EQ(std::get<3>(calls.back()), "");

    // The lock on m is still held. The router has to go before the next request, or its thread
    // would wait for m while this thread waits for the reply.
    rx->set_extra_router({});
    auto removed = c->Get("/import");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 404);
}

// --- files and lifecycle -----------------------------------------------------------------

std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    // The ordered variant keeps the keys as written in the file; plain json would sort them and
    // hide a changed order.
    auto j = nlohmann::ordered_json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST_F(ReceiverHttpTest, InformationFileFollowsEveryChange) {
    const auto info = state_dir() / "extension_bridge.json";
    EXPECT_EQ(rx->info_path(), info.string());
    ASSERT_TRUE(std::filesystem::exists(info));
    std::string text = test::read_text(info);
    // last_event is missing here because nothing has been posted yet.
    EXPECT_EQ(keys_in_order(text), (std::vector<std::string>{"tool", "version", "pid", "host", "port", "token",
                                                             "max_body_bytes", "pending_commands", "updated_at"}));
    EXPECT_NE(text.find("\n  \"tool\": \"claude_ludra\""), std::string::npos);  // indented by 2
    json j = json::parse(text);
    // The receiver runs inside the test process, so the process id must be the test's own.
    EXPECT_EQ(j["pid"], static_cast<long long>(::getpid()));
    EXPECT_EQ(j["port"], rx->port());
    EXPECT_EQ(j["token"], rx->token());
    EXPECT_EQ(j["max_body_bytes"], kDefaultMaxBodyBytes);

    post_event(event_body("snapshot"));
    // Flushing brings the file up to date before it is read; without it the test could see the
    // state before the post.
    rx->flush_info_file();
    j = json::parse(test::read_text(info));
    EXPECT_EQ(j["last_event"], "snapshot");
    post_event(event_body("widget_save_open"));
    rx->flush_info_file();
    EXPECT_EQ(json::parse(test::read_text(info))["last_event"], "widget_save_open");

    rx->enqueue_command("capture_snapshot");
    rx->flush_info_file();
    j = json::parse(test::read_text(info));
    EXPECT_EQ(j["pending_commands"], 1);
    // last_event belongs to the change that caused the write, so a write caused by a command
    // leaves it out.
    EXPECT_FALSE(j.contains("last_event"));
    // Fetching the command changes the count from 1 to 0 and must also reach the file.
    client()->Get("/command/next?token=" + rx->token());
    rx->flush_info_file();
    EXPECT_EQ(json::parse(test::read_text(info))["pending_commands"], 0);

    // No temporary files are left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(state_dir())) {
        (void)e;
        ++files;
    }
    // The one file is the information file. The token file is not there either while the receiver
    // runs; it is looked for only after a stop, in the next test.
    EXPECT_EQ(files, 1);
}

TEST_F(ReceiverHttpTest, StopKeepsTheTokenAndTheNextStartReusesIt) {
    const std::string token = rx->token();
    const int port = rx->port();
    rx->stop();
    rx->stop();  // idempotent
    EXPECT_FALSE(rx->is_running());
    // The information file describes a running receiver, so it goes away with it, while the token
    // file stays for the next start.
    EXPECT_FALSE(std::filesystem::exists(state_dir() / "extension_bridge.json"));
    const auto token_file = state_dir() / "extension_bridge_token.json";
    std::string saved = test::read_text(token_file);
    EXPECT_EQ(saved.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(saved), (json{{"tool", "claude_ludra"}, {"token", token}}));
    // The port must be closed: a connection that is accepted and then refused would not pass.
    EXPECT_FALSE(raw_exchange(port, "GET /health HTTP/1.1\r\n\r\n", 1s).connected);

    // With port 0 the second receiver may listen elsewhere, but the saved token carries over, so a
    // client that already knows it need not learn a new one.
    auto second = start_local_receiver("", kDefaultMaxBodyBytes, tuning());
    EXPECT_EQ(second->token(), token);
    auto r = httplib::Client("127.0.0.1", second->port()).Get("/bridge-info");
    ASSERT_TRUE(r);
    EXPECT_EQ(body_json(r)["token"], token);
    second->stop();

    // A token file of another edition is ignored.
    test::write_text(token_file, R"({"tool": "chatgpt_ludra", "token": "foreign"})");
    auto third = start_local_receiver("", kDefaultMaxBodyBytes, tuning());
    EXPECT_NE(third->token(), "foreign");
    // The file was overwritten, so the earlier token is gone too; the third receiver has to make
    // one up.
    EXPECT_NE(third->token(), token);
    EXPECT_EQ(third->token().size(), 32u);
    third->stop();
    // Leaves TearDown a null pointer, which it checks for.
    rx.reset();
}

// Another user's program holds the default port: the receiver takes the next
// free one of its range and the information file says which.
TEST(ReceiverPorts, TakesTheNextFreePortOfItsRange) {
    test::TempAppEnv env;
    const int base = test::free_loopback_port();
    // Binding is enough to occupy the port; this server never handles a request.
    httplib::Server squatter;
    ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", base));
    ReceiverOptions opt;
    opt.port = base;
    opt.port_count = kReceiverPortCount;
    opt.tool_slug = "claude_ludra";
    opt.state_dir = env.root();
    auto rx = std::make_shared<LocalReceiver>(opt);
    rx->start();
    // The range starts at base, which is taken, so the port found lies between base + 1 and base +
    // kReceiverPortCount - 1.
    EXPECT_GT(rx->port(), base);
    EXPECT_LT(rx->port(), base + kReceiverPortCount);
    rx->flush_info_file();
    EXPECT_EQ(json::parse(test::read_text(env.root() / "extension_bridge.json"))["port"], rx->port());
    auto r = httplib::Client("127.0.0.1", rx->port()).Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    rx->stop();

    // A single port that is taken fails the start.
    opt.port_count = 1;
    auto single = std::make_shared<LocalReceiver>(opt);
    // bind() is called on its own here, which shows that the failure comes from taking the port
    // and not from serving.
    EXPECT_THROW(single->bind(), ReceiverStartError);

    // An explicit LUDRA_LOCAL_RECEIVER_PORT is the only port tried.
    {
        test::ScopedEnv explicit_port("LUDRA_LOCAL_RECEIVER_PORT", std::to_string(base));
        // A user who names a port gets that one or an error, never a neighbour that other programs
        // would not look for.
        EXPECT_EQ(receiver_port_count(), 1);
        EXPECT_THROW(start_local_receiver(), ReceiverStartError);
    }
    test::ScopedEnv unset("LUDRA_LOCAL_RECEIVER_PORT", std::nullopt);
    EXPECT_EQ(receiver_port_count(), kReceiverPortCount);
}

// The tool name must match exactly, capitals included, and the token must be a string that is not
// empty. Anything else reads as no token rather than as an error, even text that is not JSON.
TEST(ReceiverTokenFile, OnlyAValidFileOfThisToolIsReused) {
    test::TempDir dir;
    auto path = dir / "extension_bridge_token.json";
    struct Case {
        const char* text;
        std::optional<std::string> token;
    } cases[] = {
        {R"({"tool":"claude_ludra","token":"abc"})", "abc"},
        {R"({"tool":"Claude_Ludra","token":"abc"})", std::nullopt},
        {R"({"tool":"claude_ludra","token":""})", std::nullopt},
        {R"({"tool":"claude_ludra","token":5})", std::nullopt},
        {R"({"tool":"claude_ludra"})", std::nullopt},
        {R"(["claude_ludra","abc"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows use the same path, so each write replaces the row before it.
        test::write_text(path, c.text);
        EXPECT_EQ(read_token_file(path, "claude_ludra"), c.token) << c.text;
    }
    EXPECT_EQ(read_token_file(dir / "missing.json", "claude_ludra"), std::nullopt);
    EXPECT_NE(generate_receiver_token(), generate_receiver_token());
}

// Unset or blank means the default, raised by 100 in test mode: 32113 becomes 32213. A valid
// number is trimmed and taken as it is in either mode. Text that is not a whole number falls back
// to the plain 32113, even in test mode.
TEST(ReceiverPort, EnvironmentTestModeAndDefault) {
    struct Case {
        std::optional<std::string> env;
        bool test_mode;
        int port;
    } cases[] = {
        {std::nullopt, false, 32113}, {std::nullopt, true, 32213}, {"  ", true, 32213},
        {"40000", true, 40000},       {" 40001 ", false, 40001},  {"abc", true, 32113},
        {"12.5", false, 32113},       {"0", true, 0},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("LUDRA_LOCAL_RECEIVER_PORT", c.env);
        EXPECT_EQ(resolve_receiver_port(32113, c.test_mode), c.port) << c.env.value_or("<unset>");
    }
}

TEST(ReceiverStart, ListensOnTheConfiguredPortAndPublishesItself) {
    test::TempAppEnv env;
    // Find a free port, then ask the receiver for it.
    const int free_port = test::free_loopback_port();
    test::ScopedEnv port("LUDRA_LOCAL_RECEIVER_PORT", std::to_string(free_port));
    // These three start out unset, so the values read back after the start can only have been put
    // there by it.
    test::ScopedEnv host("LUDRA_LOCAL_RECEIVER_HOST", std::nullopt);
    test::ScopedEnv token("LUDRA_LOCAL_RECEIVER_TOKEN", std::nullopt);
    test::ScopedEnv info("LUDRA_LOCAL_RECEIVER_INFO_PATH", std::nullopt);
    auto rx = start_local_receiver_for_app("Claude_Ludra");
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->port(), free_port);
    // The helper writes what it settled on into the process environment, so code that reads these
    // variables finds the receiver that is running.
    EXPECT_EQ(std::getenv("LUDRA_LOCAL_RECEIVER_HOST"), std::string("127.0.0.1"));
    EXPECT_EQ(std::getenv("LUDRA_LOCAL_RECEIVER_PORT"), std::to_string(free_port));
    EXPECT_EQ(std::getenv("LUDRA_LOCAL_RECEIVER_TOKEN"), rx->token());
    EXPECT_EQ(std::getenv("LUDRA_LOCAL_RECEIVER_INFO_PATH"),
              (env.local_app_data() / "Claude_Ludra" / "extension_bridge.json").string());
    auto r = httplib::Client("127.0.0.1", free_port).Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // The port is taken now: a second receiver cannot start, and the app
    // helper reports that with no receiver.
    EXPECT_THROW(start_local_receiver("Other"), ReceiverStartError);
    EXPECT_EQ(start_local_receiver_for_app("Other"), nullptr);
    rx->stop();
}

// Routes added by the set-up step answer the very first request: nothing is
// served between binding and the step, and a failing step leaves a receiver
// that serves without it.
TEST(ReceiverStart, TheSetUpStepRunsBeforeAnythingIsServed) {
    test::TempAppEnv env;
    test::ScopedEnv port("LUDRA_LOCAL_RECEIVER_PORT", "0");
    bool was_running = true;
    int bound_port = 0;
    std::string info_before;
    // The step gets the receiver after its port is bound but before it serves. It only records
    // what it sees, and the checks follow once the start has returned.
    auto rx = start_local_receiver("Claude_Ludra", kDefaultMaxBodyBytes, {}, [&](const std::shared_ptr<LocalReceiver>& r) {
        was_running = r->is_running();
        bound_port = r->port();
        // Looked up inside the step, because the file does exist once the start is complete.
        info_before = std::filesystem::exists(r->info_path()) ? "written" : "";
        r->set_extra_router([](const std::string&, const std::string& route, const QueryParams&,
                               const std::string&) -> std::optional<RouteAnswer> {
            if (route != "/early") return std::nullopt;
            return RouteAnswer{200, "text/plain", "there"};
        });
    });
    ASSERT_TRUE(rx);
    EXPECT_FALSE(was_running);
    EXPECT_EQ(bound_port, rx->port()) << "the port is known to the step";
    EXPECT_EQ(info_before, "") << "nobody finds the receiver before the step";
    auto r = httplib::Client("127.0.0.1", rx->port()).Get("/early");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "there");
    rx->stop();

    // The exception is contained by the app helper: a receiver still comes back and answers, just
    // without whatever the step would have added.
    auto failed = start_local_receiver_for_app("Claude_Ludra", [](const std::shared_ptr<LocalReceiver>&) {
        throw std::runtime_error("set-up failed");
    });
    ASSERT_TRUE(failed);
    auto health = httplib::Client("127.0.0.1", failed->port()).Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    failed->stop();
}

// Without LOCALAPPDATA the receiver's files join the process-id file and the
// instance lock in the XDG data folder, not the bare home folder.
TEST(ReceiverStart, FilesShareTheStateFolderWithoutLocalAppData) {
    test::TempAppEnv env;
    // The temporary environment normally supplies this folder. With it and XDG_DATA_HOME unset,
    // the location follows from HOME, which points into the temporary root.
    test::ScopedEnv lad("LOCALAPPDATA", std::nullopt);
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", env.root().string());
    test::ScopedEnv port("LUDRA_LOCAL_RECEIVER_PORT", "0");
    auto rx = start_local_receiver_for_app("Claude_Ludra");
    ASSERT_TRUE(rx);
    const auto expected = env.root() / ".local" / "share" / "Claude_Ludra";
    // This is the program's own state_dir(), not the fixture's method of that name, since the test
    // has no fixture. Comparing the two keeps the receiver in step with the rest of the program.
    EXPECT_EQ(expected, state_dir());
    EXPECT_EQ(rx->info_path(), (expected / "extension_bridge.json").string());
    EXPECT_TRUE(std::filesystem::exists(expected / "extension_bridge.json"));
    rx->stop();
    // Checked only after stop(), which is when the token is saved.
    EXPECT_TRUE(std::filesystem::exists(expected / "extension_bridge_token.json"));
    EXPECT_FALSE(std::filesystem::exists(env.root() / "Claude_Ludra"));
}

// --- the thread bound ---------------------------------------------------------------------

class ReceiverBoundTest : public ReceiverHttpTest {
protected:
    ReceiverTuning tuning() override {
        ReceiverTuning t;
        // Four places can be filled with a handful of connections. The time-out of 1.5 s keeps
        // idle ones in their places long enough for the checks that need them.
        t.max_request_threads = 4;
        t.max_refusal_threads = 2;
        t.read_timeout = 1500ms;
        t.reserved_threads = 0;  // the bound itself, without places kept for whole requests
        return t;
    }
};

TEST_F(ReceiverBoundTest, ConnectionsBeyondTheBoundAreRefusedWith503) {
    std::vector<std::unique_ptr<test::IdleConnection>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<test::IdleConnection>(rx->port()));
    // Connecting succeeds before the receiver has picked the connection up, so the test waits up
    // to 1 s for all four to count as active.
    for (int i = 0; i < 200 && rx->active_requests() < 4; ++i) std::this_thread::sleep_for(5ms);
    // Fatal on purpose: with a place still free, the refusal below would prove nothing. The idle
    // connections keep their places only until the read time-out, so what follows must be quick.
    ASSERT_EQ(rx->active_requests(), 4u);

    // Beyond the bound a request that does not arrive whole at once is
    // refused; one that does is still served.
    const std::string body = event_body("status");
    // Announces the full length but sends no body, so it would need a thread to wait for it.
    auto busy = raw_exchange(rx->port(), test::http_post(rx->port(), "/event", "", std::to_string(body.size())), 3s);
    EXPECT_EQ(busy.status, 503);
    // The same event in one piece needs no waiting and is taken although all four places are still
    // occupied.
    auto whole = raw_exchange(rx->port(), test::http_post(rx->port(), "/event", body), 3s);
    EXPECT_EQ(whole.status, 202);
    EXPECT_EQ(rx->drain_events().size(), 1u);
    EXPECT_EQ(busy.body, R"({"ok":false,"error":"busy"})");
    EXPECT_EQ(busy.headers["server"], "ClaudeLudraReceiver/1.0");

    // Hundreds at once: nothing dies, everything is answered or closed.
    std::vector<std::unique_ptr<test::IdleConnection>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<test::IdleConnection>(rx->port()));
    // Closes all 300 from the client's side, many perhaps before the receiver has looked at them;
    // it must cope with those as well.
    flood.clear();
    idle.clear();
    // Every connection so far (4 idle, 2 requests, 300 of the flood) was
    // taken from the queue and finished with; the threads are free again.
    EXPECT_TRUE(test::wait_until([&] { return rx->connections_handled() >= 306 && rx->active_requests() == 0; }, 60s))
        << rx->connections_handled() << " handled, " << rx->active_requests() << " active";

    // An ordinary post gets through again, so neither the refusals nor the flood used up places
    // for good.
    auto ok = post_event(event_body("status"));
    ASSERT_TRUE(ok) << httplib::to_string(ok.error());
    EXPECT_EQ(ok->status, 202);
    EXPECT_EQ(rx->drain_events().size(), 1u);
}

TEST_F(ReceiverBoundTest, ClientKeepingItsConnectionOpenDoesNotHoldAThread) {
    test::IdleConnection conn(rx->port());
    // HTTP/1.1 keeps a connection open unless told otherwise, and this request does not ask for
    // closing. The receiver has to end it after the answer by itself.
    ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rx->port()) + "\r\n\r\n"));
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = conn.read_all(3s);  // returns when the receiver closes
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos);
    // Measured against the read time-out: a thread that lingered for a second request would close
    // only after 1.5 s, past the 1 s allowed here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // well before the 1.5 s read time-out
}

}  // namespace
}  // namespace ludra
