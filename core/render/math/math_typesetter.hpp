// SPDX-License-Identifier: MIT
// The typesetting engine: MathJax (TeX in, SVG out) running in a JavaScript
// engine on one long-lived thread of its own. A JavaScript engine belongs to
// the thread that made it, while every save runs on a thread of its own, so
// the renderers hand their formulas to this thread and wait for the answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QJSEngine;

namespace ludra::math {

// One typeset formula: the cleaned SVG, or why there is none.
struct Typeset {
    bool ok = false;
    std::string svg;
    std::string error;
};

class MathTypesetter {
public:
    // `script` is the bundled typesetting script. The threads start at once;
    // each loads its engine when first needed (or at load()). Two engines
    // typeset a save's formulas on both cores.
    // A formula is given up on when it has used `cpu_limit` of processor time
    // (a pathological input must not hold a save for ever).
    explicit MathTypesetter(std::filesystem::path script, int threads = 2,
                            std::chrono::milliseconds cpu_limit = std::chrono::milliseconds(kFormulaTimeoutMs));
    int threads() const { return static_cast<int>(threads_.size()); }
    ~MathTypesetter();
    MathTypesetter(const MathTypesetter&) = delete;
    MathTypesetter& operator=(const MathTypesetter&) = delete;

    // Loads the engine now and waits for it: true when it can typeset. A
    // failure is logged once with its reason and stays for the process.
    bool load();
    // Queues one formula; the answer arrives through the future.
    std::future<Typeset> submit(std::string tex, bool display);
    // For the end of the program: answers every queued formula with an
    // error, interrupts what the engines run (a script still loading
    // included) and waits for the threads. Later formulas are answered at
    // once with an error.
    void shutdown();
    static constexpr int kFormulaTimeoutMs = 5000;

private:
    struct Job {
        std::string tex;
        bool display = false;
        bool load_only = false;
        std::promise<Typeset> promise;
    };
    void run();
    std::future<Typeset> queue(Job job);
    class Engine;

    std::filesystem::path script_;
    std::chrono::milliseconds cpu_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool abandoned_ = false;                // shutdown(): nothing more is typeset
    std::vector<QJSEngine*> live_engines_;  // guarded by mutex_, for shutdown()
    std::vector<std::thread> threads_;
};

// Where the typesetting script is installed: "assets" beside the program.
std::filesystem::path default_math_script();

// The process's typesetter, made on first use with default_math_script()
// (or the script named by LUDRA_MATH_SCRIPT). It lives until the process
// ends.
MathTypesetter& shared_math_typesetter();

// For the renderers' warm-up: has the shared engine load (about a third of
// a second, on its own thread) and typeset one formula, so that the first
// save pays neither. Returns at once; the answer comes when both are done.
std::future<Typeset> warm_up_math();

// At the end of the program: shuts the shared typesetter down when it was
// made (see MathTypesetter::shutdown), so that the program ends at once
// even while an engine is still loading.
void shutdown_shared_math_typesetter();

}  // namespace ludra::math
