// SPDX-License-Identifier: MIT
#include "core/base/crash_recorder.hpp"
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace ludra {
namespace {
namespace fs = std::filesystem;

// Drives the logger inside a temporary application folder and reads back the files it leaves in
// info_log. LoggerTest points HOME into that folder, clears the logging switches and stops logging
// around each test, so a test can set its own switch before the first record. The tests then write
// records and judge the result by counting files with a given name prefix and searching their
// text. Covered are retention, record format, the late opening of the error file, once-only
// records, crash files and escaping.
std::vector<fs::path> files_matching(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

class LoggerTest : public ::testing::Test {
protected:
    // Must stay above home, whose initialiser asks env for its root: members are built in
    // declaration order.
    test::TempAppEnv env;
    test::ScopedEnv home{"HOME", (env.root() / "home").string()};
    // The four switches get no value, so settings in the developer's shell do not decide a result.
    test::ScopedEnv swallowed{"LOG_SWALLOWED_EXCEPTIONS", std::nullopt};
    test::ScopedEnv info_to_file{"LOG_INFO_TO_FILE", std::nullopt};
    test::ScopedEnv days{"LOG_RETENTION_DAYS", std::nullopt};
    test::ScopedEnv max_errors{"LOG_RETENTION_MAX_ERROR_FILES", std::nullopt};
    fs::path logs() const { return env.app_dir() / "info_log"; }
    void SetUp() override { shutdown_logging_for_tests(); }
    // Runs while env and the scoped variables still exist, so logging stops before the folder it
    // writes to goes away.
    void TearDown() override { shutdown_logging_for_tests(); }
    std::string run_log() const { return test::read_text(logs() / "run_latest.log"); }

    // Old log files: `count` error files aged 1..count hours, one 40-day-old run log.
    void seed_old_files(int count) {
        fs::create_directories(logs());
        auto now = fs::file_time_type::clock::now();
        for (int i = 0; i < count; ++i) {
            // The day digit wraps at ten, but the full index at the end keeps the names distinct:
            // i = 2 gives error_20260102_00002.log and i = 12 gives error_20260102_000012.log. The
            // age comes from the write time set below, not from the name.
            auto p = logs() / ("error_2026010" + std::to_string(i % 10) + "_0000" + std::to_string(i) + ".log");
            test::write_text(p, "x");
            fs::last_write_time(p, now - std::chrono::hours(i + 1));
        }
        test::write_text(logs() / "old_run.log", "x");
        fs::last_write_time(logs() / "old_run.log", now - std::chrono::hours(24 * 40));
    }
};

TEST_F(LoggerTest, RetentionKeepsTenNewestErrorFilesAndDropsOldLogs) {
    seed_old_files(14);
    init_logging();
    // The oldest seeded error file is 14 hours old, so it is the limit on their number that
    // removes four of the 14, while old_run.log goes by its age of 40 days.
    EXPECT_EQ(files_matching(logs(), "error_").size(), 10u);
    EXPECT_FALSE(fs::exists(logs() / "old_run.log"));
}

TEST_F(LoggerTest, RetentionDaysZeroKeepsOldFilesButStillLimitsErrorFiles) {
    // Zero turns the age limit off, not retention as a whole: the 40-day-old run log stays, yet 12
    // error files still shrink to 10.
    test::ScopedEnv zero("LOG_RETENTION_DAYS", "0");
    seed_old_files(12);
    init_logging();
    EXPECT_TRUE(fs::exists(logs() / "old_run.log"));
    EXPECT_EQ(files_matching(logs(), "error_").size(), 10u);
}

TEST_F(LoggerTest, RecordsFormatsAndHomeHiding) {
    testing::internal::CaptureStdout();
    // There is no init_logging call here, so this first record has to start logging and bring the
    // startup block with it. The context keeps the order given; sorted by key, n would come before
    // path.
    log_warning("Saved", {{"path", (env.root() / "home" / "Documents" / "a.md").string()}, {"n", "2"}});
    log_debug("never shown");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("[WARNING] Saved\nContext:\n  path: ~/Documents/a.md\n  n: 2\n"), std::string::npos)
        << console;
    auto run = run_log();
    EXPECT_NE(run.find("[WARNING] Claude_Ludra - Saved\nContext:\n  path: ~/Documents/a.md"), std::string::npos) << run;
    EXPECT_NE(run.find("=== Startup Environment ==="), std::string::npos);
    EXPECT_NE(run.find("  PID        : "), std::string::npos);
    EXPECT_EQ(run.find("never shown"), std::string::npos);
    EXPECT_EQ(console.find("never shown"), std::string::npos);
    // Searches the whole run log, startup block included, for the unshortened home path.
    EXPECT_EQ(run.find((env.root() / "home").string()), std::string::npos);
}

TEST_F(LoggerTest, ErrorFileOpensAtFirstErrorOnly) {
    log_info("hello");
    log_warning("careful");
    EXPECT_TRUE(files_matching(logs(), "error_").empty());
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // Has to be called inside the handler: the record's second line, with type and text, comes
        // from the exception being handled.
        log_error("Write failed");
    }
    auto errs = files_matching(logs(), "error_");
    ASSERT_EQ(errs.size(), 1u);
    auto text = test::read_text(errs[0]);
    EXPECT_NE(text.find("=== Claude Ludra Log Started ==="), std::string::npos);
    EXPECT_NE(text.find("Log file: "), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Claude_Ludra - Write failed\nstd::runtime_error: disk full"), std::string::npos)
        << text;
    // A later error goes on in the file already open instead of starting another.
    log_error("second");
    EXPECT_EQ(files_matching(logs(), "error_").size(), 1u);
}

TEST_F(LoggerTest, InfoToFileOpensErrorFileAtFirstInfo) {
    test::ScopedEnv on("LOG_INFO_TO_FILE", "1");
    log_info("hello");
    EXPECT_EQ(files_matching(logs(), "error_").size(), 1u);
}

TEST_F(LoggerTest, SwallowedOnceChannel) {
    // With the channel off nothing is written, but the key "k" is used up all the same, which the
    // next call with it shows.
    log_swallowed_exception_once("k", "silent when off");
    EXPECT_EQ(run_log().find("silent when off"), std::string::npos);
    test::ScopedEnv on("LOG_SWALLOWED_EXCEPTIONS", "yes");
    log_swallowed_exception_once("k", "remembered even when off");
    EXPECT_EQ(run_log().find("remembered even when off"), std::string::npos);
    // Keys are compared without surrounding spaces, so "  other " and "other" are one key and only
    // "first" is written.
    log_swallowed_exception_once("  other ", "first");
    log_swallowed_exception_once("other", "second");
    // With an empty key the message itself serves as the key, so the repeated call adds nothing.
    log_swallowed_exception_once("", "by message");
    log_swallowed_exception_once("", "by message");
    auto run = run_log();
    EXPECT_NE(run.find("first"), std::string::npos);
    EXPECT_EQ(run.find("second"), std::string::npos);
    // Equal first and last positions mean the text does not occur twice.
    EXPECT_EQ(run.find("by message"), run.rfind("by message"));
}

TEST_F(LoggerTest, CrashRecorderWritesCrashFileAndErrorRecord) {
    try {
        throw std::logic_error("boom");
    } catch (...) {
        // std::current_exception gives a null pointer outside a handler, so the crash is recorded
        // from within the catch block.
        record_crash(std::current_exception());
    }
    auto crashes = files_matching(logs(), "crash_");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_NE(test::read_text(crashes[0]).find("std::logic_error: boom"), std::string::npos);
    auto errs = files_matching(logs(), "error_");
    ASSERT_EQ(errs.size(), 1u);
    auto text = test::read_text(errs[0]);
    EXPECT_NE(text.find("Unhandled exception (application crash)"), std::string::npos);
    EXPECT_NE(text.find("  type: std::logic_error"), std::string::npos);
    EXPECT_NE(text.find("  value: boom"), std::string::npos);
}

// Values from outside (event names, titles, paths) cannot forge records: a
// line break inside a value stays inside its line.
TEST_F(LoggerTest, ControlCharactersInValuesAreEscaped) {
    const std::string forged = "x\n2026-01-01 00:00:00 [ERROR] Claude_Ludra - forged";
    // Beyond CR and LF, the values hold a tab, an escape sequence, DEL and the Unicode line breaks
    // U+2028, U+2029 and U+0085. Message, context key, context value and exception text are all
    // covered.
    log_warning("Event " + forged, {{"title\r\nkey", "a\tb\x1b[31m\x7f"}, {"sep", "l\u2028m\u2029n\u0085o"}});
    try {
        throw std::runtime_error("what\nnext");
    } catch (...) {
        log_exception("failed");
    }
    auto run = run_log();
    // A forged record would have to begin right after a real line break, so the same text in the
    // middle of a line is harmless to this check.
    EXPECT_EQ(run.find("\n2026-01-01 00:00:00 [ERROR]"), std::string::npos) << run;
    EXPECT_NE(run.find("Event x\\n2026-01-01 00:00:00 [ERROR] Claude_Ludra - forged\nContext:"), std::string::npos)
        << run;
    EXPECT_NE(run.find("\n  title\\r\\nkey: a\\tb\\x1b[31m\\x7f\n"), std::string::npos) << run;
    EXPECT_NE(run.find("  sep: l\\u2028m\\u2029n\\u0085o"), std::string::npos) << run;
    EXPECT_NE(run.find("std::runtime_error: what\\nnext"), std::string::npos) << run;
    // Text without control characters is written as it is.
    EXPECT_EQ(escape_log_value("日本語 C:\\path \"q\""), "日本語 C:\\path \"q\"");
}

}  // namespace
}  // namespace ludra
