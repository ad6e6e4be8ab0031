// SPDX-License-Identifier: MIT
// A conversation the receiver refuses as too large ends the program's wait
// for it at once, over real loopback HTTP, as the extension's own
// "widget_save_failed" would; other refused bodies leave the wait alone.
#include "core/base/logger.hpp"
#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/save/widget_loop.hpp"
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

using test::gzip;

class RefusedSaveTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kMaxBody = 1024 * 1024;
    static constexpr std::uint64_t kMaxInflated = 2 * 1024 * 1024;

    void SetUp() override {
        ReceiverTuning t;
        t.max_inflated_bytes = kMaxInflated;
        rx = start_local_receiver("", kMaxBody, t);
    }
    void TearDown() override {
        if (rx) rx->stop();
    }
    // The body the extension posts: token and event first, then the payload.
    std::string save_body(const std::string& event, std::size_t pad) const {
        return json{{"token", rx->token()}, {"event", event}, {"payload", {{"snapshot", {{"text", std::string(pad, 'm')}}}}}}
            .dump();
    }
    httplib::Result post(const std::string& data, const httplib::Headers& headers) const {
        httplib::Client c("127.0.0.1", rx->port());
        c.set_read_timeout(20s);
        return c.Post("/event", headers, data, "application/json");
    }
    // The reasons of the "widget_save_failed" actions queued so far.
    std::vector<std::string> failures() const {
        std::vector<std::string> out;
        for (const auto& a : rx->drain_widget_actions())
            if (a.event == "widget_save_failed") out.push_back(widget_save_failed_reason(a));
        return out;
    }

    test::TempAppEnv env;
    test::ScopedEnv port_env{"LUDRA_LOCAL_RECEIVER_PORT", "0"};
    std::shared_ptr<LocalReceiver> rx;
};

TEST_F(RefusedSaveTest, OnlyAnAuthenticConversationRefusedAsTooLargeEndsTheWait) {
    const std::string wrong = "wrong-token-wrong-token-wrong-tok";
    // Compressed bodies larger than the receiver takes on the wire.
    const std::string incompressible = [] {
        std::string s(kMaxBody + 4096, '\0');
        std::uint32_t x = 12345;
        for (auto& ch : s) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        return s;
    }();
    struct Case {
        const char* what;
        std::string data;
        httplib::Headers headers;
        bool ends_wait;
    };
    const Case cases[] = {
        {"save inflating past the cap", gzip(save_body("widget_save_open", kMaxInflated)),
         {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}}, true},
        {"compressed save over the wire limit", incompressible,
         {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}}, true},
        {"image inflating past the cap", gzip(save_body("image", kMaxInflated)),
         {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}}, false},
        {"wrong token over the wire limit", incompressible, {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", wrong}},
         false},
        {"uncompressed body over the wire limit", save_body("widget_save_open", kMaxBody), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post(c.data, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(json::parse(r->body)["error"], "payload_too_large");
        const auto got = failures();
        if (c.ends_wait) {
            EXPECT_EQ(got, std::vector<std::string>{"payload_too_large (413)"});
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // A save that fits is taken as before, and ends nothing.
    auto ok = post(gzip(save_body("widget_save_open", 1000)), {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 202);
    auto actions = rx->drain_widget_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].event, "widget_save_open");
}

TEST_F(RefusedSaveTest, TheProgramsPendingWaitEndsWhenItsSaveIsRefused) {
    ExtensionBridgeState bridge;
    RuntimeFlags runtime;
    VendorSpec spec;
    MainLoopDeps deps;
    deps.receiver = rx;
    deps.bridge_state = &bridge;
    deps.runtime = &runtime;
    deps.spec = &spec;
    MainLoop loop(std::move(deps));  // no window: the wait watches the queued actions

    // The extension announced a long capture, then posts a conversation too large to take.
    std::thread extension([this] {
        std::this_thread::sleep_for(300ms);
        post(gzip(save_body("widget_save_open", kMaxInflated)), {{"Content-Encoding", "gzip"}, {"X-Ludra-Token", rx->token()}});
    });
    ReceiverEvent pending;
    pending.event = "widget_save_pending";
    const auto started = std::chrono::steady_clock::now();
    loop.dispatch(pending, {});
    const auto took = std::chrono::steady_clock::now() - started;
    extension.join();
    EXPECT_LT(took, 10s) << "not the 300 s limit";
    const std::string log = test::read_text(log_dir() / "run_latest.log");
    EXPECT_NE(log.find("widget_save_pending ended: the extension could not deliver the conversation"), std::string::npos);
    EXPECT_NE(log.find("payload_too_large (413)"), std::string::npos);
}

}  // namespace
}  // namespace ludra
