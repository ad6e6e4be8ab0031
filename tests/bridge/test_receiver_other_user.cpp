// SPDX-License-Identifier: MIT
// The receiver serves only its own user: a client run as another account
// (nobody, through setpriv) is refused on every route before anything is read
// or queued. Needs root to switch users; skipped otherwise.
#include "core/bridge/local_receiver.hpp"
#include "tests/support/receiver_test_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace ludra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends a table of raw HTTP requests to a live local receiver through a separate probe program,
// first as uid 65534 and then once as the current user. The fixture starts the receiver with an
// extra router that counts its calls; run_probe launches the probe and hands back its exit code
// and output, which status_of and body_of split for the comparisons. After the refusals, the test
// looks at the receiver's queues and the counter to see that no request got through.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNobody = "65534";

fs::path probe_path() { return fs::path(std::getenv("LUDRA_BUILD_DIR")) / "tests" / "support" / "peer_probe"; }

// The exit code is optional: an empty one never equals 0, so the test's ASSERT_EQ on it fails as
// well.
struct ProbeResult {
    std::optional<int> exit;
    std::string output;
};

// Runs the probe as uid/gid `uid` (empty: as ourselves).
ProbeResult run_probe(const std::vector<std::string>& args, const std::string& uid, const fs::path& log) {
    std::vector<std::string> argv;
    fs::path exe = probe_path();
    if (!uid.empty()) {
        // The "--" ends setpriv's own options, so the probe's path and arguments pass through
        // untouched. Changing the gid requires a choice about supplementary groups, and clearing
        // them drops root's.
        argv = {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", exe.string()};
        exe = kSetpriv;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::error_code ec;
    // The test reuses one log for all its runs, so old output must go before the next reply is
    // read.
    fs::remove(log, ec);
    test::ChildProcess child(exe, argv, {}, log);
    ProbeResult r;
    r.exit = child.wait(20s);
    r.output = test::read_text(log);
    return r;
}

int status_of(const std::string& reply) {
    // In "HTTP/1.1 403 Forbidden" the code is the three characters from offset 9. Text too short
    // to hold it gives 0, which matches no expected status.
    if (!reply.starts_with("HTTP/1.") || reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
}

std::string body_of(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class ReceiverOtherUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root; run as root to check this";
        if (!fs::exists(kSetpriv)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        if (!fs::exists(probe_path())) GTEST_SKIP() << "peer_probe was not built";
        rx = start_local_receiver();
        rx->set_extra_router([this](const std::string&, const std::string&, const QueryParams&, const std::string&) {
            ++extra_calls;
            return std::optional<RouteAnswer>(RouteAnswer{200, "text/plain", "extra"});
        });
    }
    void TearDown() override {
        // A skip in SetUp leaves rx null, but TearDown still runs. Stopping here matters because
        // the router captures the fixture, and extra_calls is destroyed before rx.
        if (rx) rx->stop();
    }

    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(rx->port()) + "\r\n"; }
    std::string get(const std::string& target, const std::string& extra = "") const {
        return "GET " + target + " HTTP/1.1\r\n" + host() + extra + "\r\n";
    }

    test::TempAppEnv env;
    test::ScopedEnv port_env{"LUDRA_LOCAL_RECEIVER_PORT", "0"};
    std::shared_ptr<LocalReceiver> rx;
    std::atomic<int> extra_calls{0};
};

TEST_F(ReceiverOtherUserTest, EveryRouteRefusesAnotherUsersProcess) {
    // The event carries the real token, so a refusal cannot be blamed on a wrong one.
    nlohmann::json event = {{"token", rx->token()}, {"event", "widget_save_open"}};
    const std::string body = event.dump();
    // Gives /command/next something to hand out; the count of 1 at the end shows it stayed queued.
    rx->enqueue_command("capture_snapshot");
    const std::string ext_origin = "Origin: chrome-extension://" + rx->extension_id() + "\r\n";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"health", get("/health")},
        {"bridge-info", get("/bridge-info")},
        {"bridge-info from the extension", get("/bridge-info", ext_origin)},
        {"command/next", get("/command/next?token=" + rx->token())},
        {"event", test::http_post(rx->port(), "/event", body)},
        {"extra GET", get("/import/state")},
        {"extra POST", test::http_post(rx->port(), "/import/upload", "abc")},
        {"other method", "DELETE /event HTTP/1.1\r\n" + host() + "\r\n"},
    };
    const fs::path log = env.root() / "probe.log";
    for (const auto& c : cases) {
        auto r = run_probe({"send", std::to_string(rx->port()), c.request}, kNobody, log);
        ASSERT_EQ(r.exit, 0) << c.name;
        EXPECT_EQ(status_of(r.output), 403) << c.name << "\n" << r.output;
        EXPECT_EQ(body_of(r.output), R"({"ok":false,"error":"forbidden"})") << c.name;
        EXPECT_EQ(r.output.find(rx->token()), std::string::npos) << c.name;
    }
    // Nothing reached the queues or the extra routes.
    EXPECT_TRUE(rx->drain_widget_actions().empty());
    EXPECT_TRUE(rx->drain_events().empty());
    EXPECT_EQ(rx->pending_command_count(), 1u);
    EXPECT_EQ(extra_calls.load(), 0);

    // The same probe as this user is served.
    auto own = run_probe({"send", std::to_string(rx->port()), get("/bridge-info")}, "", log);
    // This control shows that the 403 for the same request came from the user it ran as.
    EXPECT_EQ(status_of(own.output), 200) << own.output;
    EXPECT_NE(own.output.find(rx->token()), std::string::npos);
}

}  // namespace
}  // namespace ludra
