// SPDX-License-Identifier: MIT
#include "core/search/index_writer.hpp"

#include "core/base/logger.hpp"
#include "core/platform/platform.hpp"
#include "core/search/search_index.hpp"

#include <memory>
#include <vector>

namespace ludra::search {

namespace {
// Conversations per transaction at most: an import hands them over faster
// than one transaction each would write them.
constexpr std::size_t kMaxBatch = 64;
}  // namespace

// The worker starts while the object is still being built and uses the mutex, queue and counters
// at once. This works because thread_ is declared last in the class; a member placed after it
// would not be ready for run(). The clock is held by reference and must outlive the writer.
IndexWriter::IndexWriter(std::filesystem::path index_path, const Clock& clock)
    : path_(std::move(index_path)), clock_(clock), thread_([this] { run(); }) {}

// run() returns only when it finds the queue empty, so the join waits until each remaining job has
// been tried.
IndexWriter::~IndexWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void IndexWriter::put(IndexedConversation conversation) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Job{false, std::move(conversation)});
        // Counts jobs ever handed over and never goes down. It rises under the same lock as the
        // push, so flush() cannot miss a queued job.
        ++queued_;
    }
    wake_.notify_one();
}

void IndexWriter::remove(std::string vendor, std::string conv_id) {
    Job job;
    job.remove = true;
    job.conversation.vendor = std::move(vendor);
    job.conversation.conv_id = std::move(conv_id);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        ++queued_;
    }
    wake_.notify_one();
}

void IndexWriter::flush() {
    std::unique_lock lock(mutex_);
    // Jobs queued after this point are not waited for: with queued_ at 5 and written_ at 3, the
    // wait ends once written_ reaches 5.
    const std::size_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target; });
}

std::size_t IndexWriter::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void IndexWriter::run() {
    platform::set_current_thread_name("ludra-index");
    std::unique_ptr<SearchIndex> index;
    for (;;) {
        std::vector<Job> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left
            // 150 waiting jobs are taken as 64, 64 and 22. The lock is held only for the moves, so
            // put() and remove() never wait for the database.
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        std::size_t failed = 0;
        try {
            if (!index) index = std::make_unique<SearchIndex>(path_, SearchIndex::Access::ReadWrite, clock_);
            std::vector<IndexedConversation> puts;
            for (auto& job : batch) {
                if (job.remove) {
                    // Gathered puts go in before the removal to keep the order of the calls: put
                    // A, remove A, put B must leave only B.
                    if (!puts.empty()) index->put(puts);
                    puts.clear();
                    index->remove(job.conversation.vendor, job.conversation.conv_id);
                } else {
                    puts.push_back(std::move(job.conversation));
                }
            }
            if (!puts.empty()) index->put(puts);
        } catch (const std::exception& e) {
            failed = batch.size();
            index.reset();  // opened afresh next time (a rebuild may have replaced the file)
            log_warning("Search index not updated; the next rebuild repairs it",
                        {{"error", e.what()}, {"conversations", std::to_string(batch.size())}});
        }
        {
            std::lock_guard lock(mutex_);
            // Failed jobs count as written too, otherwise flush() would wait forever after an
            // error.
            written_ += batch.size();
            failures_ += failed;
        }
        done_.notify_all();
    }
}

}  // namespace ludra::search
