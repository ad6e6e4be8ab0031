// SPDX-License-Identifier: MIT
// The receiver's request handling without sockets, and its small parsers.
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/bridge_time.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/bridge/receiver_dispatch.hpp"
#include "core/bridge/receiver_json.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

using nlohmann::json;

// Checks the receiver's text parsers, its host and origin rules, the request dispatcher, the
// exported bridge contract and the time helpers, with no socket opened. Parser tests are mostly
// tables: a loop feeds the rows to one function and prints the row's input when an expectation
// fails. DispatchTest builds a LocalReceiver that is neither bound nor started, passes hand-made
// requests to dispatch_receiver_request, then drains the receiver's queues to see what was
// accepted. Draining empties a queue, so a count covers what arrived since the drain before.
TEST(ReceiverParsers, RouteOfStripsQueryAndTrailingSlashes) {
    struct Case {
        const char* target;
        const char* route;
    } cases[] = {
        {"/event", "/event"}, {"/event/", "/event"},     {"/event//?a=1", "/event"}, {"/", ""},
        {"//", ""},           {"/?token=x", ""},         {"/import/list/", "/import/list"},
        {"/a%20b/", "/a%20b"}, {"/command/next#frag", "/command/next"},
    };
    for (const auto& c : cases) EXPECT_EQ(route_of(c.target), c.route) << c.target;
}

TEST(ReceiverParsers, QueryParametersKeepOrderAndDecode) {
    EXPECT_EQ(parse_query("/x"), QueryParams{});
    // A repeated name gathers its values in order, a name without "=" gets an empty value, and the
    // empty piece in "&&" is skipped. Decoding turns %41 into "A" and "+" into a space, but leaves
    // the malformed %zz as it stands.
    EXPECT_EQ(parse_query("/x?a=1&b=&a=2&c&&d=%41+b%zz"),
              (QueryParams{{"a", {"1", "2"}}, {"b", {""}}, {"c", {""}}, {"d", {"A b%zz"}}}));
    EXPECT_EQ(parse_query("/x?n=%FF")["n"][0], "\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

// Outer blanks and a plus sign are accepted, and "-0" is the value 0 rather than Negative. A
// number too big for 64 bits saturates at UINT64_MAX instead of wrapping round to a small one that
// would pass a size limit.
TEST(ReceiverParsers, ContentLength) {
    using K = ContentLength::Kind;
    struct Case {
        std::optional<std::string> header;
        K kind;
        std::uint64_t value;
    } cases[] = {
        {std::nullopt, K::Missing, 0},
        {"0", K::Value, 0},
        {" 42 ", K::Value, 42},
        {"+7", K::Value, 7},
        {"-0", K::Value, 0},
        {"-1", K::Negative, 0},
        {"", K::Invalid, 0},
        {"12abc", K::Invalid, 0},
        {"1.5", K::Invalid, 0},
        {"0x10", K::Invalid, 0},
        {"99999999999999999999999", K::Value, UINT64_MAX},
    };
    for (const auto& c : cases) {
        auto cl = parse_content_length(c.header);
        EXPECT_EQ(cl.kind, c.kind) << c.header.value_or("<none>");
        if (c.kind == K::Value) { EXPECT_EQ(cl.value, c.value) << *c.header; }
    }
}

// The last bracket rows pin the nesting limit: 256 levels parse and 257 do not. A byte-order mark
// is refused, and so is \xC3\x28, where a two-byte UTF-8 sequence lacks its second byte.
TEST(ReceiverParsers, JsonBodies) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {" {\"a\": [1, 2.5, true, null, \"\xE6\x97\xA5\"]} ", true},
        {"[1,]", false},
        {"", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\":\"\xC3\x28\"}", false},
        {R"({"big": 123456789012345678901234567890})", true},
        {std::string(256, '[') + std::string(256, ']'), true},
        {std::string(257, '[') + std::string(257, ']'), false},
        {"{\"s\":\"" + std::string(300, '[') + "\"}", true},  // brackets inside strings do not nest
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        auto doc = parse_json_body(text, kMaxJsonDepth);
        EXPECT_EQ(text, c.text);  // the buffer is handed back as it was
        EXPECT_EQ(doc != nullptr, c.ok) << c.text.substr(0, 60);
    }
    std::string dup_text = R"({"k":1,"k":2})";
    auto dup = parse_json_body(dup_text, kMaxJsonDepth);
    ASSERT_TRUE(dup);
    EXPECT_EQ((*dup)["k"], 2);  // the last one wins
    // Thirty digits do not fit a 64-bit integer; the value must still come out as a number and not
    // fail the parse.
    std::string big_text = R"({"big": 123456789012345678901234567890})";
    auto big = parse_json_body(big_text, kMaxJsonDepth);
    EXPECT_TRUE((*big)["big"].is_number());
    // Object, array and inner object make 3; the brackets in the string add nothing.
    EXPECT_EQ(json_nesting_depth(R"({"a":[{"b":"]]]"}]})", 10), 3);
}

// The host must be a loopback name or address with the receiver's own port, so a missing port is
// refused as well. An origin must equal the scheme plus the id exactly, with no change of case,
// leading blank or trailing slash; no origin at all is allowed.
TEST(ReceiverParsers, HostAndOriginRules) {
    EXPECT_TRUE(host_allowed("127.0.0.1:32213", 32213));
    EXPECT_TRUE(host_allowed("Localhost:32213", 32213));
    EXPECT_TRUE(host_allowed("[::1]:32213", 32213));
    EXPECT_FALSE(host_allowed("127.0.0.1:32214", 32213));
    EXPECT_FALSE(host_allowed("evil.example:32213", 32213));
    EXPECT_FALSE(host_allowed("127.0.0.1", 32213));
    EXPECT_FALSE(host_allowed(std::nullopt, 32213));
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    } cases[] = {
        {std::nullopt, true},
        {"chrome-extension://" + id, true},
        {"chrome-extension://" + id + "/", false},
        {"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba", false},  // another extension
        {"chrome-extension://", false},
        {" chrome-extension://" + id, false},
        {"CHROME-EXTENSION://" + id, false},
        {"http://localhost:1", false},
        {"http://127.0.0.1:1", false},
        {"https://claude.ai", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge_info_origin_allowed(c.origin, id), c.allowed) << c.origin.value_or("<none>");
    }
    // An empty id must not turn the bare scheme into a match.
    EXPECT_FALSE(bridge_info_origin_allowed("chrome-extension://", ""));
    EXPECT_EQ(pinned_extension_id().size(), 32u);
}

// The dispatcher on an unbound receiver: no sockets, same answers.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        ReceiverOptions opt;
        opt.port = 32213;
        opt.tool_slug = "claude_ludra";
        opt.state_dir = dir.path();
        // The limit is this small so that one padded event can cross it: the event body used below
        // has 61 bytes with a 32-character token.
        opt.max_body_bytes = 64;
        rx = std::make_shared<LocalReceiver>(opt);
    }
    // The body runs before the members are destroyed, so the receiver stops while its state folder
    // still exists.
    ~DispatchTest() override { rx->stop(); }

    // Builds one loopback request and dispatches it on the calling thread. Passing a length
    // announces a size other than that of the body, which is how a short read is played.
    ReceiverResponse run(std::string method, std::string target, std::string body,
                         std::optional<std::string> length = std::nullopt) {
        ReceiverRequest req;
        req.method = std::move(method);
        req.target = std::move(target);
        req.headers = {{"Host", "127.0.0.1:32213"}};
        // Reads req.method because the parameter was moved from above. Other methods get no length
        // header unless the caller gives one.
        if (!length && req.method == "POST") length = std::to_string(body.size());
        if (length) req.headers.emplace_back("content-length", *length);
        req.client_ip = "127.0.0.1";
        // Stands in for the socket: asking for more bytes than the body holds fails, as when a
        // client stops sending early.
        req.read_body = [body](std::uint64_t n, std::string& out) {
            if (n > body.size()) return false;
            out = body.substr(0, n);
            return true;
        };
        return dispatch_receiver_request(*rx, req);
    }

    test::TempDir dir;
    std::shared_ptr<LocalReceiver> rx;
};

TEST_F(DispatchTest, AnswersWithoutSockets) {
    auto health = run("GET", "/health", "");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.content_type, "application/json; charset=utf-8");

    std::string ok = R"({"token":")" + rx->token() + R"(","event":"status"})";
    EXPECT_EQ(run("POST", "/event", ok).status, 202);
    // Trailing blanks keep the JSON valid while bringing the size to 65, one byte over the limit.
    EXPECT_EQ(run("POST", "/event", ok + std::string(64 - ok.size() + 1, ' ')).status, 413);
    // Twenty bytes arrive where 61 were announced, so the reader returns false.
    EXPECT_EQ(run("POST", "/event", ok.substr(0, 20), std::to_string(ok.size())).body,
              R"({"ok":false,"error":"read_failed"})");
    EXPECT_EQ(run("PATCH", "/event", ok).status, 501);
    EXPECT_EQ(run("POST", "/unknown", ok).status, 404);
    // Only the first post was accepted; the refused ones left nothing in the queue.
    EXPECT_EQ(rx->drain_events().size(), 1u);
}

TEST_F(DispatchTest, PublishSortsWidgetActionsAndWritesTheInfoFile) {
    // The name alone picks the queue: a widget action goes to one, and other names, even the empty
    // one, go to the other. The empty path given here is read back as "/".
    rx->publish("widget_save_open", json{{"x", 1}}, "", "");
    rx->publish("snapshot", json::object());
    rx->publish("", json::object());
    auto actions = rx->drain_widget_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].path, "/");
    EXPECT_EQ(actions[0].posted()["x"], 1);
    auto events = rx->drain_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "");
    auto info = json::parse(test::read_text(dir / "extension_bridge.json"));
    // The last publish had an empty name, and the file keeps the key with that value.
    EXPECT_EQ(info["last_event"], "");
}

TEST(BridgeContract, NamesAreExportedForTheExtension) {
    auto j = json::parse(contract::bridge_contract_json());
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["widget_actions"].size(), 6u);
    // The two name lists must stay disjoint, since is_widget_action decides which queue an event
    // joins.
    for (const auto& name : j["widget_actions"]) EXPECT_TRUE(contract::is_widget_action(name.get<std::string>()));
    for (const auto& name : j["events"]) EXPECT_FALSE(contract::is_widget_action(name.get<std::string>()));
    EXPECT_EQ(j["commands"][0], "capture_snapshot");
    EXPECT_EQ(j["widget_state_keys"],
              (json{"lang", "capabilities", "realtime_state", "dialog_topmost"}));
}

TEST(BridgeTime, AcceptanceTimesAndTheirReading) {
    using namespace std::chrono;
    // The 799 ms are cut off, not rounded up to second 49.
    SystemTime t = sys_days{2026y / 6 / 13} + 14h + 4min + 48s + 799ms;
    EXPECT_EQ(utc_iso_seconds(t), "2026-06-13T14:04:48+00:00");
    struct Case {
        const char* text;
        std::optional<std::int64_t> epoch;  // whole seconds
    } cases[] = {
        {"2026-06-13T14:04:48+00:00", 1781359488},
        {"2026-06-13T14:04:48Z", 1781359488},
        {"2026-06-13T14:04:48", 1781359488},  // no offset: UTC
        {"2026-06-13T23:04:48+09:00", 1781359488},
        {"2026-06-13T14:04:48.5-0130", 1781364888},
        {"2026-06-13 14:04:48", 1781359488},
        {"2026-02-30T00:00:00", std::nullopt},
        {"2026-06-13T25:00:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    // An offset is subtracted to reach UTC: 14:04:48.5 at -01:30 is 15:34:48.5 UTC, 5400 seconds
    // after the first row's instant, and floor drops the half second. Impossible dates and hours
    // give no value.
    for (const auto& c : cases) {
        auto got = iso_instant_utc_default(c.text);
        ASSERT_EQ(got.has_value(), c.epoch.has_value()) << c.text;
        if (got) { EXPECT_EQ(floor<seconds>(*got).time_since_epoch().count(), *c.epoch) << c.text; }
    }
}

TEST(BridgeTime, ReadableTimestamps) {
    {
        test::ScopedEnv tz("TZ", "Asia/Tokyo");
        // The C library takes up a changed TZ here. Tokyo is nine hours ahead, so 14:04:48 at
        // +02:00 is 12:04:48 UTC and reads 21:04:48.
        tzset();
        EXPECT_EQ(readable_timestamp(""), "");
        EXPECT_EQ(readable_timestamp("2026-06-13T14:04:48.799Z"), "2026-06-13 23:04:48");
        EXPECT_EQ(readable_timestamp("2026-06-13T14:04:48+02:00"), "2026-06-13 21:04:48");
        EXPECT_EQ(readable_timestamp("2026-06-13T14:04:48"), "2026-06-13 14:04:48");  // no offset: as written
        EXPECT_EQ(readable_timestamp("2026/06/13 14:04"), "2026/06/13 14:04");        // no "T": unchanged
        EXPECT_EQ(readable_timestamp("Tuesday"), "Tuesday");                          // does not parse
    }
    // Runs after the scope has ended, so the zone set for this test does not linger in the C
    // library.
    tzset();
}

}  // namespace
}  // namespace ludra
