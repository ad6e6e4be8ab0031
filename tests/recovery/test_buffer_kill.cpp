// SPDX-License-Identifier: MIT
// A capturing process killed at random moments: what is on disk is always a
// complete batch at least as new as the last one whose write had returned.
#include "core/recovery/crash_buffer.hpp"

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include <unistd.h>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a writer process, kills it after a random delay and checks what a fresh BufferManager
// restores from its folder. The writer is expected beside the test binary, whose own path is read
// from /proc/self/exe. Its captured output tells which batch was last reported, and since batch N
// holds N messages, the restored message count can be compared with that number directly.
fs::path writer_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    return fs::path(buf).parent_path() / "buffer_writer_child";
}

// A last line without its newline sets eof and is ignored. With "done 11", a newline and then the
// cut "done 1" the result is 11, not 1.
int last_done(const std::string& out) {
    int last = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("done ", 0) == 0 && !in.eof()) last = std::stoi(line.substr(5));  // whole lines only
    return last;
}

TEST(BufferKillTest, RestoreAfterSigkillGivesACompleteBatchNoOlderThanTheLastReported) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(20, 400);
    test::TempDir tmp;
    int checked = 0, in_flight = 0, torn = 0, max_reported = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::path dir = tmp.path() / ("r" + std::to_string(round));
        fs::path out = tmp.path() / ("r" + std::to_string(round) + ".out");
        int reported = 0;
        {
            test::ChildProcess child(writer_path(), {dir.string()}, {}, out);
            // Killing before the first batch would leave nothing to restore, so the random delay
            // starts only after one batch is reported.
            ASSERT_TRUE(test::wait_until([&] { return last_done(test::read_text(out)) >= 1; }, 20s));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
            child.kill();
            ASSERT_TRUE(child.wait(10s));
            // The output is read again after the process has ended, because more batches may have
            // been reported during the delay.
            reported = last_done(test::read_text(out));
        }
        // This manager is created disabled: it can still scan and restore, but opens no new
        // buffer.
        BufferManager m("claude", dir, false, std::nullopt, std::nullopt);
        auto orphans = m.scan_orphans();
        ASSERT_EQ(orphans.size(), 1u);
        EXPECT_EQ(orphans[0].conversation_id, "kill-test");
        auto r = m.restore(orphans[0].path);
        ASSERT_TRUE(r.read_ok);
        ASSERT_EQ(r.meta.size(), 1u);
        EXPECT_EQ(r.meta[0].title, "Kill test");
        const int n = static_cast<int>(r.messages.size());
        EXPECT_GE(n, reported) << "a batch whose write had returned is never lost";
        // A kill can fall between the finished write and its report, so with 7 reported a restore
        // of 8 messages is right as well.
        EXPECT_LE(n, reported + 1) << "at most the batch in flight";
        for (int i = 0; i < n; ++i) {
            const auto& msg = r.messages[static_cast<std::size_t>(i)];
            const int k = i + 1;
            ASSERT_EQ(msg.msg_id.value_or(""), "m" + std::to_string(k));
            // Rebuilds the text by the writer's formula, which must stay the same in both places.
            // Message 25 has 200 + 925 % 900 = 225 filler characters.
            ASSERT_EQ(msg.text, "message " + std::to_string(k) + " " +
                                    std::string(static_cast<std::size_t>(200 + (k * 37) % 900), 'x'))
                << "never a torn line";
        }
        EXPECT_LE(r.skipped_lines, 1u) << "only the line cut by the kill";
        ++checked;
        in_flight += n == reported + 1;
        torn += r.skipped_lines > 0;
        max_reported = std::max(max_reported, reported);
    }
    EXPECT_EQ(checked, 30);
    std::printf("30 kills: up to batch %d reported, %d found the next batch complete on disk, %d ended in a torn line\n",
                max_reported, in_flight, torn);
}

}  // namespace
}  // namespace ludra
