// SPDX-License-Identifier: MIT
// Keeps the search index up to date from the save road without slowing it:
// the writer of saved conversations hands each conversation over after its
// files are written and goes on at once; a thread of its own puts what has
// gathered into the index in one transaction. A failed write never reaches
// the save: it is logged, and the index, now older than the ledger, is
// rebuilt at the next start.
#pragma once

#include "core/base/clock.hpp"
#include "core/search/search_record.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace ludra::search {

class IndexWriter {
public:
    explicit IndexWriter(std::filesystem::path index_path, const Clock& clock = system_clock());
    // Writes what is still queued, then stops.
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    // Both return at once.
    void put(IndexedConversation conversation);
    void remove(std::string vendor, std::string conv_id);

    // Waits until everything handed over so far is written (or has failed).
    void flush();
    // Writes that failed since the start.
    std::size_t failures() const;

private:
    struct Job {
        bool remove = false;
        IndexedConversation conversation;
    };
    void run();

    std::filesystem::path path_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job> queue_;
    std::size_t queued_ = 0, written_ = 0, failures_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ludra::search
