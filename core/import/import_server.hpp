// SPDX-License-Identifier: MIT
// The import's routes on the program's loopback receiver: every path that
// begins with /import. The page (import_page.hpp) only lists, selects,
// converts and reports; every file operation happens here: archives are
// opened by path, conversations handed out raw, converted ones saved
// unattended. Window work goes to the main thread through `call_on_main`.
#pragma once

#include "core/bridge/local_receiver.hpp"
#include "core/import/export_zip.hpp"
#include "core/import/import_save.hpp"
#include "core/import/main_thread_queue.hpp"
#include "core/import/upload_store.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

// Counters of the progress route, accumulated over the program run. Only
// done, saved, skipped, pdf_unavailable and current move.
class ImportProgress {
public:
    struct Values {
        int total = 0, done = 0, saved = 0, skipped = 0, failed = 0;
        bool pdf_unavailable = false;
        std::string current;
        bool finished = false;
    };
    void set_current(std::string title);
    void count(bool saved, bool skipped, bool pdf_unavailable);
    Values values() const;

private:
    mutable std::mutex mu_;
    Values v_;
};

// The stop mark of an import run. The page names its run in every save and
// in the stop; a save of another run clears the mark, so a stop never
// carries over into the next run. Saves that name no run obey the mark
// until it is cleared.
class ImportStopMark {
public:
    void stop(std::string run);
    // True when a save of `run` must be answered "cancelled".
    bool blocks(const std::string& run);
    bool is_set() const;

private:
    mutable std::mutex mu_;
    bool set_ = false;
    std::string run_;
};

struct HandoffAnswer {
    bool ok = false;
    std::string reason;
    std::string url;
};

// The parts of the import that come with the program's save road. The
// program installs the routes before its receiver answers anything, and
// builds the save road a moment later in its main loop.
struct ImportSaveRoad {
    // Saves one converted conversation unattended (import_save.hpp).
    std::function<ImportSaveResult(ImportSaveRequest)> save_conversation;
    // The current save folder, read at every request.
    std::function<std::filesystem::path()> current_save_dir;
    std::function<void()> open_settings;  // absent: 503 "settings_unavailable"
};

struct ImportServerContext : std::enable_shared_from_this<ImportServerContext> {
    std::string vendor_name = "claude";  // keys the ledger
    std::string token;
    ExportKind expected_kind = ExportKind::claude;

    // Set before the routes serve; or call expect_save_road() before they
    // serve and attach_save_road() once it exists. Read through save_road().
    std::function<ImportSaveResult(ImportSaveRequest)> save_conversation;
    std::function<std::filesystem::path()> current_save_dir;
    std::function<void()> open_settings;
    // The selected output formats.
    std::function<std::vector<std::string>()> output_formats;
    // Hands a job to the main thread; absent: jobs run on the calling thread.
    MainThreadCaller call_on_main;
    std::function<std::string()> pick_zip;  // a path, or "" when cancelled; absent: 503
    // Finds (and starts) another edition; runs on the request's own thread,
    // one hand-off at a time. Absent: "not_installed".
    std::function<HandoffAnswer(ExportKind kind, const std::string& zip)> handoff;
    // Where the extension's conversion script may lie, first existing wins.
    std::vector<std::filesystem::path> parser_script_candidates;
    // Monotonic seconds.
    std::function<double()> now;
    // How long a request waits for the main thread's chooser, for the
    // hand-off before it (one runs at a time) and for the save road.
    double pick_wait_seconds = 300;
    double handoff_wait_seconds = 60;
    double save_road_wait_seconds = 10;

    // The save road comes later: until attach_save_road(), saves wait for it.
    void expect_save_road();
    // Sets the three parts above while requests may be running (an empty
    // current_save_dir keeps the one there is).
    void attach_save_road(ImportSaveRoad road);
    // True once no save road is expected any more; waits up to `wait_seconds`.
    bool wait_for_save_road(double wait_seconds) const;
    bool save_road_expected() const;
    // The three parts as they are now.
    ImportSaveRoad save_road() const;

    ImportProgress progress;
    UploadStore uploads;
    std::atomic<double> last_seen{0};  // the page's last sign of life
    std::atomic<bool> page_closed{false};  // never reset
    std::atomic<double> closed_at{0};  // when the page last said it closed

    // The pages open now, each by the id it sends with its signs of life:
    // one page closing ends a program started for the import only when no
    // other page is still open.
    void page_alive(const std::string& page, double now);
    void page_gone(const std::string& page);
    // Pages heard from within the last `silent_after` seconds and not closed.
    std::size_t pages_open(double now, double silent_after) const;
    ImportStopMark stop_mark;
    std::timed_mutex handoff_running;

private:
    mutable std::mutex pages_mutex_;
    std::map<std::string, double> pages_;  // id -> last sign of life
    mutable std::mutex road_mutex_;
    mutable std::condition_variable road_ready_;
    bool road_expected_ = false;
};

// Candidates for conversation_parse.js beside the program: claude_extension,
// then _internal/claude_extension.
std::vector<std::filesystem::path> default_parser_script_candidates(const std::string& vendor_name);

// Removes stale uploads once, then answers the routes of `ctx`. Sets
// `last_seen` to now when `ctx->now` exists.
ExtraRouter build_router(std::shared_ptr<ImportServerContext> ctx);

}  // namespace ludra
