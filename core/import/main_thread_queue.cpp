// SPDX-License-Identifier: MIT
#include "core/import/main_thread_queue.hpp"

#include "core/base/logger.hpp"

#include <chrono>
#include <exception>

namespace ludra {

// Carries jobs from request threads to the thread that calls pump(), and their results back.
// submit() queues a shared Job and may wait on its condition variable; pump() takes jobs in order,
// runs them and signals each. Shared ownership lets either side leave first. The queue's mutex
// guards only the list, each Job's own mutex its result.
struct MainThreadQueue::Job {
    MainThreadJob fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<nlohmann::json> result;  // empty after a failure
};

std::optional<nlohmann::json> MainThreadQueue::submit(MainThreadJob job, double wait_seconds) {
    auto item = std::make_shared<Job>();
    item->fn = std::move(job);
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(item);
    }
    if (!(wait_seconds > 0)) return std::nullopt;
    std::unique_lock lock(item->mu);
    const auto limit = std::chrono::duration<double>(wait_seconds);
    // The predicate also covers a job that finished before the wait began, whose notification
    // would otherwise be missed.
    if (!item->cv.wait_for(lock, limit, [&] { return item->done; })) return std::nullopt;
    return item->result;
}

std::size_t MainThreadQueue::pump(std::size_t max_jobs) {
    std::size_t ran = 0;
    while (ran < max_jobs) {
        std::shared_ptr<Job> item;
        {
            std::lock_guard lock(mu_);
            if (jobs_.empty()) break;
            // Taken out under the lock but run after its release, so a job may itself submit, and
            // other threads can queue meanwhile.
            item = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::optional<nlohmann::json> result;
        try {
            // An empty function counts as a success with a JSON null, unlike a throwing one, which
            // leaves the result empty.
            result = item->fn ? item->fn() : nlohmann::json();
        } catch (...) {
            log_exception("import: main-thread job failed");
        }
        {
            std::lock_guard lock(item->mu);
            item->result = std::move(result);
            item->done = true;
        }
        item->cv.notify_all();
        ++ran;
    }
    return ran;
}

std::size_t MainThreadQueue::pending() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

MainThreadCaller make_caller(MainThreadQueue& queue) {
    return [&queue](MainThreadJob job, double wait_seconds) { return queue.submit(std::move(job), wait_seconds); };
}

MainThreadCaller make_caller(std::shared_ptr<MainThreadQueue> queue) {
    return [queue](MainThreadJob job, double wait_seconds) { return queue->submit(std::move(job), wait_seconds); };
}

}  // namespace ludra
