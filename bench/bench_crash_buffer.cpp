// SPDX-License-Identifier: MIT
// The crash buffer with the reference 1,000-message conversation:
//  1. one batch through write_batch, sync and compaction included (goal
//     < 50 ms: it runs on the main thread once a second), side by side with
//     the same lines written one write_message (open, write, sync, close) at
//     a time;
//  2. restore of a file of 100 such batches, as builds before compaction
//     left them (goal < 1 s, peak memory of the restoring process < 150 MB);
//  3. 60 polls of an unchanged conversation (goal: the file holds one batch).
// bench_crash_buffer_streaming measures the file's size while a reply streams.
//
// Input: a records file (gen_conv.py --records) as the first argument or in
// LUDRA_BENCH_CONV_RECORDS; else the output of gen_conv.py (LUDRA_GEN_CONV,
// or shared/bench beside the source tree); else the fixture conversation.
#include "bench/bench_conversation.hpp"
#include "bench/bench_timing.hpp"
#include "core/base/text_util.hpp"
#include "core/recovery/crash_buffer.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace {
namespace fs = std::filesystem;
using ludra::bench::Clock;
using ludra::bench::ms_since;
using ludra::bench::thread_cpu_ms;
using ludra::bench::median;
using ludra::BufferManager;
using ludra::MessageList;

std::size_t count_lines(const fs::path& p) {
    std::ifstream in(p);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    ludra::test::TempDir tmp;
    std::string source;
    MessageList messages =
        ludra::messages_from_json(ludra::bench::reference_records(argc, argv, tmp.path(), source, LUDRA_SOURCE_DIR_DEFAULT));
    std::size_t bytes = 0;
    for (const auto& m : messages) bytes += m.text.size();
    std::printf("conversation: %zu messages, %.2f MB of text (%s)\n", messages.size(), bytes / 1e6, source.c_str());
    const fs::path dir = tmp.path() / "buffer";
    BufferManager mgr("claude", dir, true, std::nullopt, std::nullopt);

    // 1. One batch per poll: the conversation changes a little each time (the
    //    last message grows), as while an answer streams.
    {
        auto h = mgr.open(std::string("bench-write"));
        std::vector<double> times, cpu;
        MessageList snap = messages;
        for (int poll = 0; poll < 21; ++poll) {
            snap.back().text += " more";
            BufferManager::reset_synth_index(&*h);
            auto t0 = Clock::now();
            const double c0 = thread_cpu_ms();
            if (!mgr.write_batch(&*h, snap, std::to_string(poll) + ":t:" + std::to_string(snap.size())))
                std::printf("write_batch failed\n");
            if (poll > 0) {
                times.push_back(ms_since(t0));
                cpu.push_back(thread_cpu_ms() - c0);
            }
        }
        std::printf("write_batch, one batch of %zu messages (sync and compaction included): median %.1f ms wall, "
                    "%.1f ms CPU, max %.1f ms wall over %zu polls; goal < 50 ms\n",
                    snap.size(), median(times), median(cpu), *std::max_element(times.begin(), times.end()),
                    times.size());

        // The disk's own share: the same number of bytes appended and synced
        // with nothing else done, and the unchanged poll (all the work but the write).
        {
            // One batch's bytes (the file holds one or two after compaction).
            auto one = mgr.open(std::string("bench-one"));
            BufferManager::reset_synth_index(&*one);
            mgr.write_batch(&*one, snap, "one");
            const std::string blob(fs::file_size(one->path), 'x');
            mgr.close_and_delete(&*one);
            std::vector<double> raw;
            for (int i = 0; i < 10; ++i) {
                auto t0 = Clock::now();
                int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (fd < 0 || ::write(fd, blob.data(), blob.size()) < 0) std::printf("raw write failed\n");
                ::fdatasync(fd);
                ::close(fd);
                raw.push_back(ms_since(t0));
            }
            std::vector<double> same;
            for (int i = 0; i < 10; ++i) {
                BufferManager::reset_synth_index(&*h);
                auto t0 = Clock::now();
                mgr.write_batch(&*h, snap, "same:" + std::to_string(i));
                same.push_back(ms_since(t0));
            }
            std::printf("  of which: appending and syncing %.1f MB alone %.1f ms (median); building the lines "
                        "(unchanged poll) %.1f ms\n",
                        blob.size() / 1e6, median(raw), median(same));
            fs::remove(dir / "raw.bin");
        }

        // The same lines one append each (open, write, sync, close per line).
        auto h2 = mgr.open(std::string("bench-lines"));
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < snap.size(); ++i) {
            const auto& m = snap[i];
            BufferManager::MessageLineOptions o;
            o.code_blocks = &m.code_blocks;
            o.image_blocks = &m.image_blocks;
            o.batch_id = "1:t";
            o.batch_index = static_cast<std::int64_t>(i);
            o.batch_size = static_cast<std::int64_t>(snap.size());
            mgr.write_message(&*h2, m.msg_id, m.role, m.text, o);
        }
        const double per_line = ms_since(t0);
        std::printf("same batch as %zu write_message appends: %.1f ms (%.0fx the batch write)\n", snap.size(), per_line,
                    per_line / median(times));
        mgr.close_and_delete(&*h);
        mgr.close_and_delete(&*h2);
    }

    // 2. Restore of a file of 100 batches. Compaction keeps new files from
    //    growing so: the file is put together from 100 single-batch files.
    {
        auto h = mgr.open(std::string("bench-restore"));
        MessageList snap = messages;
        for (int poll = 0; poll < 100; ++poll) {
            snap.back().text += " more";
            auto one = mgr.open(std::string("bench-one"));
            BufferManager::reset_synth_index(&*one);
            mgr.write_batch(&*one, snap, std::to_string(poll) + ":t:" + std::to_string(snap.size()));
            std::ifstream in(one->path, std::ios::binary);
            std::ofstream(h->path, std::ios::app | std::ios::binary) << in.rdbuf();
            mgr.close_and_delete(&*one);
        }
        const double mb = fs::file_size(h->path) / 1e6;
        // In a child process, so its peak memory is the restore's own.
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto t0 = Clock::now();
            auto r = mgr.restore(h->path);
            double ms = ms_since(t0);
            char buf[128];
            int n = std::snprintf(buf, sizeof buf, "%f %zu", ms, r.messages.size());
            if (::write(fds[1], buf, static_cast<std::size_t>(n)) < 0) _exit(2);
            _exit(0);
        }
        ::close(fds[1]);
        char buf[128] = {};
        ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        double ms = 0;
        std::size_t restored = 0;
        if (got > 0) std::sscanf(buf, "%lf %zu", &ms, &restored);
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        std::printf("restore of 100 batches (%.0f MB, %zu lines): %.0f ms, %zu messages, peak memory of the restoring "
                    "process %.0f MB (the writer before it: %.0f MB); goals < 1000 ms and < 150 MB\n",
                    mb, count_lines(h->path), ms, restored, ru.ru_maxrss / 1024.0, self.ru_maxrss / 1024.0);
        mgr.close_and_delete(&*h);
    }

    // 3. 60 polls of an unchanged conversation.
    {
        auto h = mgr.open(std::string("bench-unchanged"));
        std::vector<double> times;
        for (int poll = 0; poll < 60; ++poll) {
            BufferManager::reset_synth_index(&*h);
            auto t0 = Clock::now();
            mgr.write_batch(&*h, messages, std::to_string(poll) + ":t:" + std::to_string(messages.size()));
            if (poll > 0) times.push_back(ms_since(t0));
        }
        std::set<std::string> batch_ids;
        std::ifstream in(h->path);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line);
            if (j.contains("batch_id")) batch_ids.insert(j["batch_id"].get<std::string>());
        }
        std::printf("60 polls of an unchanged conversation: %zu batch(es) in the file (%.1f MB), unchanged poll "
                    "median %.1f ms; goal: one batch\n",
                    batch_ids.size(), fs::file_size(h->path) / 1e6, median(times));
        mgr.close_and_delete(&*h);
    }
    return 0;
}
