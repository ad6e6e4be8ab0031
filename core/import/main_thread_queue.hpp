// SPDX-License-Identifier: MIT
// Work that must run on the main thread (windows: the file chooser, the
// settings dialog, the hand-off to another edition), handed over by the
// receiver's request threads. The main loop empties the queue a few jobs at a
// time on every cycle, so a burst of requests never holds a cycle up.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ludra {

// Jobs run by one main-loop cycle at most.
inline constexpr std::size_t kMainThreadJobsPerCycle = 4;

using MainThreadJob = std::function<nlohmann::json()>;
// What a request thread holds: (job, wait seconds) -> result, or nothing when
// the wait was 0, ran out, or the job failed.
using MainThreadCaller = std::function<std::optional<nlohmann::json>(MainThreadJob, double wait_seconds)>;

class MainThreadQueue {
public:
    // Queues `job`. With a wait of 0 or less: returns nothing at once.
    // Otherwise waits up to that long for the result; a job whose wait ran
    // out still runs later and its result is dropped. Safe from any thread.
    std::optional<nlohmann::json> submit(MainThreadJob job, double wait_seconds);

    // Runs up to `max_jobs` queued jobs in order on the calling thread and
    // answers how many ran. A failing job is logged and counts as run.
    std::size_t pump(std::size_t max_jobs = kMainThreadJobsPerCycle);

    std::size_t pending() const;

private:
    struct Job;
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<Job>> jobs_;
};

// The `call_on_main` of the import: submit() on `queue`, which must outlive it.
MainThreadCaller make_caller(MainThreadQueue& queue);
// The same, keeping the queue alive as long as the caller (request threads
// may still hold it while the program ends).
MainThreadCaller make_caller(std::shared_ptr<MainThreadQueue> queue);

}  // namespace ludra
