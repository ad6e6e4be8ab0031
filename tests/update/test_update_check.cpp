// SPDX-License-Identifier: MIT
// The opt-in update check: version comparison, this edition's entry of the
// manifest, the 24-hour rhythm, the silenced version, and the real client
// against loopback manifest servers (one that never answers among them).
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "core/settings/settings_store.hpp"
#include "core/update/update_check.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

// Tests the startup update check from its small rules up to a real HTTP request. The UpdateCheck
// fixture replaces the clock, the fetch, the local version and the notice with values that a test
// changes between runs, so each outcome can be reached without a network or a wait. The settings
// file carries the state from one run to the next: whether the check is enabled, when it last ran
// and which version was silenced. ManifestServer then serves manifests on the loopback address for
// the real client, and a last test measures the wait on a server that stays silent.
TEST(UpdateVersions, ComparisonPartByPart) {
    struct Case {
        const char* local;
        const char* remote;
        bool newer;
    };
    // Parts are compared as numbers, so 1.10 is newer than 1.9, and absent parts count as 0, so
    // 1.0 equals 1.0.0. Leading zeros do not matter. Parts too long for a 64-bit integer must
    // still compare correctly: the one with 21 digits beats the one with 20. An empty version on
    // either side never counts as an update.
    const Case cases[] = {
        {"1.0.5", "1.0.5.1", true}, {"1.0.10", "1.0.9", false}, {"1.0", "1.0.0", false},
        {"1.0.0", "1.0", false},    {"1.0.5b", "1.0.1", true},  // 5b counts as 0
        {"1.0.0", "1.0.5b", false}, {"1.9", "1.10", true},       {"2.0", "10.0", true},
        {"1.0.0", "1.0.0", false},  {"", "1.0", false},          {"1.0", "", false},
        {" 1.2 ", "1.3\n", true},   {"1.2.3", "1.2.4", true},    {"99999999999999999999", "1", false},
        {"1.99999999999999999999", "1.100000000000000000000", true}, {"1.007", "1.7", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.local, c.remote), c.newer) << c.local << " vs " << c.remote;
}

TEST(UpdateVersions, TimesInIso8601) {
    const auto base = SysClock::from_time_t(1767236645);  // 2026-01-01T03:04:05Z
    // An offset is taken off to reach UTC: 12:04:05 at +09:00 is 03:04:05, and 22:04:05 at -0500
    // on the last day of December is 03:04:05 the next day. Fractions of a second are dropped and
    // a date alone means midnight. An impossible month or an unreadable zone rejects the whole
    // text.
    const std::pair<const char*, std::optional<SysClock::time_point>> cases[] = {
        {"2026-01-01T03:04:05Z", base},
        {"2026-01-01T03:04:05+00:00", base},
        {"2026-01-01T03:04:05", base},  // no zone: UTC
        {"2026-01-01 03:04:05.123456", base},
        {"2026-01-01T12:04:05+09:00", base},
        {"2025-12-31T22:04:05-0500", base},
        {"2026-01-01", SysClock::from_time_t(1767225600)},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-13-01T00:00:00", std::nullopt},
        {"2026-01-01T03:04:05+zz", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso8601(text), want) << text;
    // Times are written with "+00:00" rather than "Z", which is the form the stored stamps are
    // compared with below.
    EXPECT_EQ(format_iso8601_utc(base), "2026-01-01T03:04:05+00:00");
}

std::string run_log() {
    auto text = test::read_text(log_dir() / "run_latest.log");
    return text;
}

class UpdateCheck : public ::testing::Test {
protected:
    test::TempAppEnv env;
    // The pretended current time, 2026-01-01T03:04:05Z. Tests move it forward instead of waiting.
    SysClock::time_point now = SysClock::from_time_t(1767236645);
    int fetches = 0;
    // What the next fetch returns. An empty optional stands for a manifest that could not be
    // fetched.
    std::optional<json> manifest = json{{"latest_version", {{"Claude_Ludra", "1.2.0"}, {"ChatGPT_Ludra", "3.0"}}},
                                        {"github_url", "https://github.com/example/releases"}};
    std::string version = "1.1.0";
    std::vector<std::pair<json, std::string>> notices;
    // The answer of the pretended notice: true means that the user ticked the box to silence this
    // version.
    bool tick_silence = false;

    // Logging is shut down on both sides of a test, so a logger started by one test does not carry
    // over into the next.
    void SetUp() override { shutdown_logging_for_tests(); }
    void TearDown() override { shutdown_logging_for_tests(); }

    // Saves exactly the given values, so a stamp or silenced version from an earlier run is gone.
    // The entries are copied one by one because settings use the ordered JSON type and the tests
    // the plain one.
    void store(json values) {
        nlohmann::ordered_json m = nlohmann::ordered_json::object();
        for (auto& [k, v] : values.items()) m[k] = v;
        save_settings(m);
    }
    // The callbacks read the fixture's fields when they are called, so a test may change time,
    // manifest or version after building them. They capture the fixture and must not outlive it.
    UpdateCheckDeps deps() {
        UpdateCheckDeps d;
        d.now = [this] { return now; };
        d.fetch = [this] {
            ++fetches;
            return manifest;
        };
        d.version = [this] { return version; };
        d.show_notice = [this](const json& m, const std::string& current) {
            notices.emplace_back(m, current);
            return tick_silence;
        };
        return d;
    }
    std::string stored(const char* key) { return setting_text(key).value_or(""); }
};

TEST_F(UpdateCheck, NothingLeavesTheMachineUnlessEnabled) {
    // The first run has no setting at all and the second an explicit false. Both must end before
    // the fetch and leave no stamp.
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::Disabled);
    store({{"UPDATE_CHECK_ENABLED", false}});
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::Disabled);
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(stored("UPDATE_CHECK_LAST_CHECKED_AT"), "");
}

TEST_F(UpdateCheck, AtMostOnceEvery24Hours) {
    struct Case {
        const char* last;
        bool fetched;
    };
    const Case cases[] = {
        {"2026-01-01T03:04:05+00:00", false},
        {"2025-12-31T04:04:05+00:00", false},  // 23 hours ago
        {"2025-12-31T02:04:05+00:00", true},   // 25 hours ago
        {"2025-12-31T11:04:05+09:00", true},   // 25 hours ago, written with an offset
        {"2025-12-31T04:04:05", false},        // 23 hours ago, no zone: UTC
        {"not a time", true},
        {"2026-01-05T00:00:00+00:00", true},   // in the future: the clock was set back
    };
    for (const auto& c : cases) {
        // The counter is set back for each case, since all cases share one fixture.
        fetches = 0;
        store({{"UPDATE_CHECK_ENABLED", true}, {"UPDATE_CHECK_LAST_CHECKED_AT", c.last}});
        const auto outcome = run_startup_update_check(deps());
        EXPECT_EQ(fetches, c.fetched ? 1 : 0) << c.last;
        // A check that fetches also replaces the old stamp with the current time, whether that
        // stamp was old, unreadable or in the future.
        if (c.fetched) EXPECT_EQ(stored("UPDATE_CHECK_LAST_CHECKED_AT"), "2026-01-01T03:04:05+00:00") << c.last;
        else EXPECT_EQ(outcome, UpdateCheckOutcome::NotDue) << c.last;
    }
}

TEST_F(UpdateCheck, AnUnreachableManifestStillStampsTheTime) {
    store({{"UPDATE_CHECK_ENABLED", true}});
    manifest.reset();
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::NoManifest);
    EXPECT_EQ(stored("UPDATE_CHECK_LAST_CHECKED_AT"), "2026-01-01T03:04:05+00:00");
    // One hour later is still inside the 24 hours. The failed attempt left a stamp, so the fetch
    // count stays at one and an unreachable server is not asked again at every start.
    now += 1h;
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::NotDue);
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(notices.empty());
}

TEST_F(UpdateCheck, NoticeForANewerVersionOnly) {
    struct Case {
        json latest;
        std::string local;
        UpdateCheckOutcome outcome;
    };
    const Case cases[] = {
        {json{{"Claude_Ludra", "1.2.0"}}, "1.1.0", UpdateCheckOutcome::Shown},
        {json{{"Claude_Ludra", " 1.2.0 "}}, "1.2", UpdateCheckOutcome::UpToDate},
        {json{{"Claude_Ludra", "1.0.9"}}, "1.0.10", UpdateCheckOutcome::UpToDate},
        {json("1.5"), "1.1.0", UpdateCheckOutcome::Shown},  // one text for every edition
        {json{{"Claude_Ludra", "1.2.0"}}, "", UpdateCheckOutcome::UpToDate},  // unreadable VERSION.txt
        {json{{"Claude_Ludra", ""}}, "1.1.0", UpdateCheckOutcome::NoEntry},
    };
    // Collects the notices of all cases, because the fixture's own list is emptied before each
    // one.
    std::vector<std::pair<json, std::string>> all;
    for (const auto& c : cases) {
        notices.clear();
        // Saving only this key removes the stamp of the case before. With it left in place the
        // next case would end as not due.
        store({{"UPDATE_CHECK_ENABLED", true}});
        (*manifest)["latest_version"] = c.latest;
        version = c.local;
        EXPECT_EQ(run_startup_update_check(deps()), c.outcome) << c.latest.dump();
        EXPECT_EQ(notices.size(), c.outcome == UpdateCheckOutcome::Shown ? 1u : 0u) << c.latest.dump();
        all.insert(all.end(), notices.begin(), notices.end());
    }
    // The notice gets this edition's version as text, the rest of the manifest as it was.
    ASSERT_EQ(all.size(), 2u);
    // The manifest held an object of editions here, and the notice receives only the text of this
    // edition's entry.
    EXPECT_EQ(all[0].first["latest_version"], "1.2.0");
    EXPECT_EQ(all[1].first["latest_version"], "1.5");
    EXPECT_EQ(all[1].first["github_url"], "https://github.com/example/releases");
    EXPECT_EQ(all[1].second, "1.1.0");
}

TEST_F(UpdateCheck, AMissingEditionEntryIsLoggedWithTheKeys) {
    store({{"UPDATE_CHECK_ENABLED", true}});
    (*manifest)["latest_version"] = {{"Gemini_Ludra", "2.0"}, {"ChatGPT_Ludra", "3.0"}};
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::NoEntry);
    EXPECT_TRUE(notices.empty());
    const std::string log = run_log();
    const auto at = log.find("update check: no entry for this edition in version.json");
    ASSERT_NE(at, std::string::npos) << log;
    // Searching on from just past the first hit finds a second record if there is one.
    EXPECT_EQ(log.find("update check: no entry", at + 1), std::string::npos);  // one record
    // The record must name both the entry that was looked for and the entries the manifest did
    // offer.
    EXPECT_NE(log.find("Claude_Ludra", at), std::string::npos);
    EXPECT_NE(log.find("ChatGPT_Ludra, Gemini_Ludra", at), std::string::npos);  // sorted
}

TEST_F(UpdateCheck, TheSilenceBoxSilencesThatVersionOnly) {
    store({{"UPDATE_CHECK_ENABLED", true}});
    tick_silence = true;
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::Shown);
    // The silenced version is the one that was on offer, not the local one.
    EXPECT_EQ(stored("UPDATE_NOTICE_DISMISSED_VERSION"), "1.2.0");

    // Moves past the 24 hours, so the next outcome is decided by the silenced version and not by
    // the stamp.
    now += 25h;
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::Dismissed);
    EXPECT_EQ(notices.size(), 1u);

    now += 25h;
    tick_silence = false;
    (*manifest)["latest_version"]["Claude_Ludra"] = "1.3.0";
    EXPECT_EQ(run_startup_update_check(deps()), UpdateCheckOutcome::Shown);
    EXPECT_EQ(notices.size(), 2u);
    // The notice for 1.3.0 was closed without ticking the box, so the earlier choice stays stored.
    EXPECT_EQ(stored("UPDATE_NOTICE_DISMISSED_VERSION"), "1.2.0");
}

TEST_F(UpdateCheck, ANoticeThatCannotOpenIsLogged) {
    store({{"UPDATE_CHECK_ENABLED", true}});
    auto d = deps();
    d.show_notice = [](const json&, const std::string&) -> bool { throw std::runtime_error("no display"); };
    EXPECT_EQ(run_startup_update_check(d), UpdateCheckOutcome::NoticeFailed);
    // A missing callback must end the same way as one that throws.
    d.show_notice = nullptr;
    // The failed notice came after a fetch that left a stamp, so time must move on before the
    // second run is due.
    now += 25h;
    EXPECT_EQ(run_startup_update_check(d), UpdateCheckOutcome::NoticeFailed);
    const std::string log = run_log();
    EXPECT_NE(log.find("update check: notice dialog failed to open"), std::string::npos) << log;
    // A notice that nobody saw must not silence the version.
    EXPECT_EQ(stored("UPDATE_NOTICE_DISMISSED_VERSION"), "");
}

TEST_F(UpdateCheck, UnreadableSettingsEndTheCheck) {
    test::write_text(settings_path(), "{ not json");
    // Unreadable settings read as defaults or fail; either way nothing is fetched.
    const auto outcome = run_startup_update_check(deps());
    EXPECT_TRUE(outcome == UpdateCheckOutcome::SettingsUnreadable || outcome == UpdateCheckOutcome::Disabled);
    EXPECT_EQ(fetches, 0);
}

TEST(UpdateLocalVersion, ReadsVersionTxtBesideTheProgram) {
    test::TempAppEnv env;
    // Missing: no version (so no notice can ever be shown), and an error in
    // the log once, however often the version is asked for.
    EXPECT_EQ(local_version(), "");
    EXPECT_EQ(local_version(), "");
    const std::string log = run_log();
    const auto at = log.find("VERSION.txt beside the program is missing");
    ASSERT_NE(at, std::string::npos) << log;
    // Looks backwards from the message for its level tag, as the tag stands before the text.
    EXPECT_NE(log.rfind("[ERROR]", at), std::string::npos) << log;
    EXPECT_EQ(log.find("VERSION.txt beside the program", at + 1), std::string::npos) << log;

    // The byte order mark, the space and the Windows line end must all be stripped. A version read
    // earlier as missing is found now, so the empty answer is not kept.
    test::write_text(app_dir() / "VERSION.txt", "\xEF\xBB\xBF 1.4.2\r\n");
    EXPECT_EQ(local_version(), "1.4.2");
    // The build writes the project's version beside the program.
    const char* build = std::getenv("LUDRA_BUILD_DIR");
    // Stops here when the variable is not set, because building a path from a null pointer is
    // undefined.
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(test::read_text(fs::path(build) / "bin" / "VERSION.txt"), std::string(LUDRA_PROJECT_VERSION) + "\n");
}

// --- the real client ---------------------------------------------------------------------------------

class ManifestServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The routes are added before the server starts to listen. The handler notes the
        // User-Agent on the server's thread, and the test reads it after the request has ended.
        server_.Get("/version.json", [this](const httplib::Request& req, httplib::Response& res) {
            user_agent_ = req.get_header_value("User-Agent");
            res.set_content(R"({"latest_version":{"Claude_Ludra":"9.0.0"},"summary_en":"Faster saves"})",
                            "application/json");
        });
        // Valid JSON but not an object, which must not pass for a manifest.
        server_.Get("/array.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[1,2]", "application/json");
        });
        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html></html>", "text/html");
        });
        // The body is a valid JSON object, so only the 404 status can make the client refuse it.
        server_.Get("/gone.json", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{}", "application/json");
        });
        // Binding comes before the thread starts, so the port is known when tests build their
        // addresses. Letting the system choose it avoids clashes with other programs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server is running, for at most 1000 x 5 ms = 5 seconds, so that the
        // first request does not come too early.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        // stop() makes the listening call return, which lets the join below finish. A thread still
        // joinable at its destruction would end the program.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string user_agent_;
};

TEST_F(ManifestServer, FetchesTheManifestNamedByTheEnvironment) {
    // The address is given with spaces around it, and they must be trimmed before use.
    test::ScopedEnv env("LUDRA_UPDATE_MANIFEST_URL", " " + url("/version.json") + " ");
    EXPECT_EQ(update_manifest_url(), url("/version.json"));
    const auto got = fetch_latest_version_info();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["latest_version"]["Claude_Ludra"], "9.0.0");
    EXPECT_EQ(user_agent_, "Ludra-update-check");
    // The last path has no route on this server, so it ends in a 404 as well.
    for (const char* path : {"/array.json", "/page.html", "/gone.json", "/missing.json"})
        EXPECT_FALSE(fetch_manifest(url(path), 4000ms)) << path;
}

TEST(UpdateManifestUrl, TheConstantUnlessOverridden) {
    // Takes the variable away for this test, so a value set on the machine cannot change the
    // result.
    test::ScopedEnv env("LUDRA_UPDATE_MANIFEST_URL", std::nullopt);
    EXPECT_EQ(update_manifest_url(), std::string(kUpdateManifestUrl));
    // rfind starting at position 0 can match only at the beginning, so this checks the prefix.
    EXPECT_EQ(update_manifest_url().rfind("https://", 0), 0u);
}

TEST_F(ManifestServer, TheWholeCheckAgainstTheServer) {
    test::TempAppEnv app;
    test::ScopedEnv env("LUDRA_UPDATE_MANIFEST_URL", url("/version.json"));
    test::write_text(app_dir() / "VERSION.txt", "1.0.0\n");
    save_settings(nlohmann::ordered_json{{"UPDATE_CHECK_ENABLED", true}});
    std::string shown_current;
    // Only the notice is replaced. Clock, fetch and version stay at their defaults, so the address
    // from the environment and VERSION.txt are really used.
    UpdateCheckDeps deps;
    deps.show_notice = [&](const json& m, const std::string& current) {
        // Reading the entry as a string works only because the check has already reduced the
        // object to this edition's text. On an object it would throw.
        shown_current = current + " -> " + m["latest_version"].get<std::string>();
        return false;
    };
    EXPECT_EQ(run_startup_update_check(deps), UpdateCheckOutcome::Shown);
    EXPECT_EQ(shown_current, "1.0.0 -> 9.0.0");
}

// A server that takes the connection and never says a word.
TEST(UpdateSilentServer, TheStartGoesOnAfterTheRequestLimit) {
    test::TempAppEnv app;
    test::SilentServer silent;
    test::ScopedEnv env("LUDRA_UPDATE_MANIFEST_URL", silent.url());
    test::write_text(app_dir() / "VERSION.txt", "1.0.0\n");
    save_settings(nlohmann::ordered_json{{"UPDATE_CHECK_ENABLED", true}});
    // The steady clock is used because it does not jump when the system time is changed.
    const auto started = std::chrono::steady_clock::now();
    // Called without replacements, so the real client meets the silent server and gives up without
    // a manifest.
    EXPECT_EQ(run_startup_update_check(), UpdateCheckOutcome::NoManifest);
    const auto took = std::chrono::steady_clock::now() - started;
    // The limit is 4 s; the bounds only say that it is the limit that ends the wait.
    EXPECT_GE(took, 3500ms);
    // The upper bound is wide so that a slow machine does not fail the test.
    EXPECT_LT(took, 15s);
    // The real clock wrote this stamp, so the test checks only that there is one.
    EXPECT_FALSE(setting_text("UPDATE_CHECK_LAST_CHECKED_AT").value_or("").empty());
}

}  // namespace
}  // namespace ludra
