// SPDX-License-Identifier: MIT
// The main loop's side of the widget: the theme it hands the widget, and a
// save that the extension reports as failed ending the pending wait.
#include "core/save/widget_loop.hpp"

#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace ludra {
namespace {
using json = nlohmann::json;

class WidgetLoopTest : public ::testing::Test {
protected:
    test::TempAppEnv env;
    std::shared_ptr<LocalReceiver> receiver = std::make_shared<LocalReceiver>([this] {
        ReceiverOptions o;
        o.state_dir = env.local_app_data();  // never bound: only its queues and widget state are used
        return o;
    }());
    ExtensionBridgeState bridge_state;
    RuntimeFlags runtime;
    VendorSpec spec;

    MainLoop make_loop() {
        MainLoopDeps deps;
        deps.receiver = receiver;
        deps.bridge_state = &bridge_state;
        deps.runtime = &runtime;
        deps.spec = &spec;
        return MainLoop(std::move(deps));
    }
};

TEST_F(WidgetLoopTest, WidgetStateCarriesTheChosenThemeAndFollowsItsChanges) {
    test::ScopedEnv theme("LUDRA_TTK_THEME", "darkly");
    MainLoop loop = make_loop();
    loop.init_widget_state_push();
    EXPECT_EQ(receiver->get_widget_state()["theme"], "darkly");
    EXPECT_EQ(receiver->get_widget_state()["lang"].is_string(), true) << "the other keys stay";
    // A blank value (never mirrored so) keeps the last theme.
    const char* rows[][2] = {{"superhero", "superhero"}, {"  cyborg ", "cyborg"}, {"", "cyborg"}};
    for (const auto& r : rows) {
        test::ScopedEnv next("LUDRA_TTK_THEME", r[0]);
        EXPECT_TRUE(loop.run_cycle());
        EXPECT_EQ(receiver->get_widget_state()["theme"], r[1]) << r[0];
    }
}

TEST_F(WidgetLoopTest, AFailedSaveEndsThePendingWaitAtOnce) {
    MainLoop loop = make_loop();  // no window: the wait watches the queued actions
    auto started = std::chrono::steady_clock::now();
    receiver->publish("widget_save_failed", json{{"event", "widget_save_failed"},
                                                 {"payload", {{"reason", "payload_too_large"}, {"status", 413}}}});
    ReceiverEvent pending;
    pending.event = "widget_save_pending";
    loop.dispatch(pending, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "not the 300 s limit";
    // Outside a wait it is only noted.
    ReceiverEvent failed;
    failed.event = "widget_save_failed";
    EXPECT_NO_THROW(loop.dispatch(failed, {}));
}

TEST(WidgetSaveFailedReason, ReadsReasonAndStatus) {
    auto ev = [](const std::string& name, json payload) {
        ReceiverEvent e;
        e.event = name;
        e.payload = std::make_shared<const json>(json{{"event", name}, {"payload", payload}});
        return e;
    };
    EXPECT_EQ(widget_save_failed_reason(ev("widget_save_failed", {{"reason", "busy"}, {"status", 503}})), "busy (503)");
    EXPECT_EQ(widget_save_failed_reason(ev("widget_save_failed", {{"reason", " timeout "}})), "timeout");
    EXPECT_EQ(widget_save_failed_reason(ev("widget_save_failed", {{"status", "413"}})), "unknown");
    EXPECT_EQ(widget_save_failed_reason(ev("widget_save_open", {{"reason", "x"}})), "");
}

}  // namespace
}  // namespace ludra
