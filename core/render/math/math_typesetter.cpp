// SPDX-License-Identifier: MIT
#include "core/render/math/math_typesetter.hpp"

#include "core/render/math/math_svg.hpp"
#include "core/base/logger.hpp"
#include "core/base/tool_config.hpp"
#include "core/platform/platform.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QJSValue>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace ludra::math {

// Turns TeX into cleaned SVG on worker threads, by calling a script's tex2svg function in a
// JavaScript engine. submit and load put jobs on one queue guarded by mutex_ and hand back
// futures; run, the body of each worker, creates its own Engine at its first job and answers
// through the job's promise, with an error text when something fails. Beside each worker a
// watchdog interrupts formulas that use too much processor time. The destructor lets queued jobs
// finish, whereas shutdown abandons them and interrupts running scripts. The functions at the end
// manage one instance shared by the process.
class MathTypesetter::Engine {
public:
    // Reads and runs the script; false (with the reason) when it cannot typeset.
    // `made` hears of the JavaScript engine before the script runs, so that
    // the load can be interrupted.
    bool load(const std::filesystem::path& script, std::string& why, const std::function<void(QJSEngine*)>& made) {
        // The engine needs the toolkit's application object (the program
        // makes it at start; a tool or test without one gets TeX as text).
        if (QCoreApplication::instance() == nullptr) {
            why = "no application object";
            return false;
        }
        QFile file(QString::fromStdString(script.string()));
        if (!file.open(QIODevice::ReadOnly)) {
            why = "typesetting script not readable: " + script.string();
            return false;
        }
        const QString source = QString::fromUtf8(file.readAll());
        js_ = std::make_unique<QJSEngine>();
        made(js_.get());
        // The file name is passed along so that script errors can name their source.
        const QJSValue result = js_->evaluate(source, QString::fromStdString(script.filename().string()));
        if (result.isError()) {
            why = "typesetting script failed: " + result.toString().toStdString();
            return false;
        }
        // The script's whole contract is this global function, called with the TeX and the display
        // flag; its result is read as a string.
        fn_ = js_->globalObject().property(QStringLiteral("tex2svg"));
        if (!fn_.isCallable()) {
            why = "typesetting script has no tex2svg";
            return false;
        }
        return true;
    }

    Typeset typeset(const std::string& tex, bool display) {
        Typeset out;
        const QJSValue r = fn_.call({QJSValue(QString::fromStdString(tex)), QJSValue(display)});
        // An interrupted engine aborts every later call until the flag is cleared, so one formula
        // that ran too long would otherwise fail all those after it.
        if (js_->isInterrupted()) js_->setInterrupted(false);
        if (r.isError()) {
            out.error = r.toString().toStdString();
            return out;
        }
        const std::string raw = r.toString().toStdString();
        // MathJax marks what it could not typeset with merror; such a
        // formula stays as its source text.
        if (raw.find("data-mml-node=\"merror\"") != std::string::npos) {
            out.error = "merror";
            return out;
        }
        auto clean = clean_svg(raw);
        if (!clean) {
            out.error = "not well-formed SVG";
            return out;
        }
        out.ok = true;
        out.svg = std::move(*clean);
        return out;
    }

    // Borrowed pointer, valid while this Engine lives. live_engines_ and the watchdog keep copies,
    // which must be gone before the Engine is destroyed.
    QJSEngine* js() const { return js_.get(); }

private:
    // Declared before fn_ so that it is destroyed after it: fn_ refers to a function inside this
    // engine.
    std::unique_ptr<QJSEngine> js_;
    QJSValue fn_;
};

MathTypesetter::MathTypesetter(std::filesystem::path script, int threads, std::chrono::milliseconds cpu_limit)
    : script_(std::move(script)), cpu_limit_(cpu_limit) {
    // At least one thread is started, even for a count of 0 or less; without a worker no future
    // would be answered.
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

// Does not set abandoned_, so the workers empty the queue before they leave, and this waits for
// that. After shutdown the threads are already joined and the joinable test passes over them.
MathTypesetter::~MathTypesetter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// Stops without finishing the queue. Jobs are taken out under the lock but answered outside it, so
// threads woken by an answer do not run into a held mutex_.
void MathTypesetter::shutdown() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned_ = true;
        dropped.swap(jobs_);
        // QJSEngine::setInterrupted may be called from any thread.
        for (QJSEngine* js : live_engines_) js->setInterrupted(true);
    }
    wake_.notify_all();
    // Each dropped job still gets a value; destroying its promise unanswered would make get()
    // throw in whoever waits for it.
    for (auto& job : dropped) {
        Typeset none;
        none.error = "typesetting stopped";
        job.promise.set_value(std::move(none));
    }
    // A thread cannot join itself, so a call from one of the workers skips its own.
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// Blocks until a worker has answered, after the jobs queued earlier. It loads the engine of that
// one worker; the others load theirs at their own first job.
bool MathTypesetter::load() {
    Job job;
    job.load_only = true;
    return queue(std::move(job)).get().ok;
}

std::future<Typeset> MathTypesetter::queue(Job job) {
    // The future must be taken before the job is moved into the queue. Once abandoned_ is set, no
    // worker may be left to take a job, so it is answered right here.
    auto answer = job.promise.get_future();
    {
        std::lock_guard lock(mutex_);
        if (!abandoned_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return answer;
        }
    }
    Typeset none;
    none.error = "typesetting stopped";
    job.promise.set_value(std::move(none));
    return answer;
}

std::future<Typeset> MathTypesetter::submit(std::string tex, bool display) {
    Job job;
    job.tex = std::move(tex);
    job.display = display;
    return queue(std::move(job));
}

// The engine is loaded at the first job, not at thread start, and tried once: if that fails, `why`
// is kept and answers all later jobs of this thread.
void MathTypesetter::run() {
    platform::set_current_thread_name("ludra_math");
    std::unique_ptr<Engine> engine_;  // this thread's own: an engine belongs to one thread
    bool tried = false, usable = false;
    std::string why;
    // A watchdog ends a formula that runs too long; it lives beside the engine.
    // "Too long" is this thread's processor time, so a formula is not given
    // up on because the machine is busy.
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    // Equal counters mean idle. While the third formula runs, running is 3 and finished is 2. Both
    // are guarded by watch_mutex, as are watch_stop and engine_for_watch.
    std::uint64_t running = 0, finished = 0;  // job counters seen by the watchdog
    bool watch_stop = false;
    QJSEngine* engine_for_watch = nullptr;
    // Taken here, on the worker, because the watchdog has to read the worker's clock and not its
    // own.
    const auto cpu = platform::ThreadCpuClock::of_current_thread();
    // The pointer leaves live_engines_ under mutex_ before the engine is destroyed, so shutdown
    // cannot interrupt a deleted one. Must be called without holding mutex_.
    auto drop_engine = [&] {
        if (!engine_) return;
        {
            std::lock_guard lock(mutex_);
            std::erase(live_engines_, engine_->js());
        }
        engine_.reset();
    };
    std::thread watchdog([&] {
        std::unique_lock lock(watch_mutex);
        while (!watch_stop) {
            if (running == finished) {
                watch_wake.wait(lock);
                continue;
            }
            // Copied because the worker may be further on by the time this thread wakes: waiting
            // for job 3, it may find finished at 4, and ">=" still ends the wait.
            const std::uint64_t job = running;
            const double started = cpu.seconds();
            while (!watch_wake.wait_for(lock, std::chrono::milliseconds(100),
                                        [&] { return watch_stop || finished >= job; })) {
                // Checked about every 100 ms. With a limit of 2 s and a start at 5.0, a reading of
                // 6.9 waits on and 7.0 interrupts.
                if (cpu.seconds() - started < std::chrono::duration<double>(cpu_limit_).count()) continue;
                // QJSEngine::setInterrupted may be called from any thread.
                if (engine_for_watch) engine_for_watch->setInterrupted(true);
                // Waits for the interrupted job to end before looking at the next, so the same job
                // is not interrupted again and again.
                watch_wake.wait(lock, [&] { return watch_stop || finished >= job; });
                break;
            }
        }
    });

    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Tested after the wait, so that stopping_ alone does not end the thread while jobs
            // are still queued.
            if (jobs_.empty()) break;  // stopping, nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (!tried) {
            tried = true;
            try {
                engine_ = std::make_unique<Engine>();
                usable = engine_->load(script_, why, [this](QJSEngine* js) {
                    // Registering and testing abandoned_ under one lock leaves no gap: either
                    // shutdown finds this engine in the list, or this callback sees the flag and
                    // interrupts it before the script runs.
                    std::lock_guard lock(mutex_);
                    live_engines_.push_back(js);
                    if (abandoned_) js->setInterrupted(true);
                });
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
                why = "unknown failure";
            }
            if (!usable) {
                drop_engine();
                bool stopped;
                {
                    std::lock_guard lock(mutex_);
                    stopped = abandoned_;
                }
                // An engine stopped by shutdown is no fault of the script, so it is not logged.
                // Otherwise the warning comes once per worker, since loading is not tried again.
                if (stopped) why = "typesetting stopped";
                else log_warning("math typesetting unavailable: formulas are saved as TeX", {{"error", why}});
            } else {
                std::lock_guard lock(watch_mutex);
                engine_for_watch = engine_->js();
            }
        }
        Typeset result;
        if (!usable) {
            result.error = why;
        } else if (job.load_only) {
            // Reaching this point with a usable engine is the whole answer to load().
            result.ok = true;
        } else {
            {
                std::lock_guard lock(watch_mutex);
                ++running;
            }
            watch_wake.notify_all();
            try {
                result = engine_->typeset(job.tex, job.display);
            } catch (const std::exception& e) {
                result.error = e.what();
            } catch (...) {
                result.error = "unknown failure";  // the formula stays as text
            }
            {
                std::lock_guard lock(watch_mutex);
                // Reached after an exception too, because both handlers above fall through;
                // otherwise the watchdog would go on timing a job that has ended.
                finished = running;
            }
            watch_wake.notify_all();
        }
        job.promise.set_value(std::move(result));
    }
    {
        // The watchdog uses this function's locals and the engine's pointer, so it is stopped and
        // joined before the engine is dropped and the locals go away.
        std::lock_guard lock(watch_mutex);
        watch_stop = true;
        engine_for_watch = nullptr;
    }
    watch_wake.notify_all();
    watchdog.join();
    drop_engine();
}

// An empty variable counts as unset. The path is not checked here; a missing file shows up when a
// worker loads its engine.
std::filesystem::path default_math_script() {
    if (const char* env = std::getenv("LUDRA_MATH_SCRIPT"); env != nullptr && *env != '\0') return env;
    return app_dir() / "assets" / "tex2svg.js";
}

namespace {
// Stays null until the shared typesetter is first asked for, so that shutting down does not create
// one just to stop it.
std::atomic<MathTypesetter*> g_shared{nullptr};
}

MathTypesetter& shared_math_typesetter() {
    // Never destroyed: saves may still ask it while the process ends (it
    // answers with an error once shut down).
    static MathTypesetter* shared = [] {
        // The initialiser of a function-local static runs once, even when several threads make the
        // first call together.
        auto* made = new MathTypesetter(default_math_script());
        g_shared = made;
        return made;
    }();
    return *shared;
}

void shutdown_shared_math_typesetter() {
    if (MathTypesetter* shared = g_shared.load()) shared->shutdown();
}

std::future<Typeset> warm_up_math() {
    // One formula per engine: each thread takes one while the other loads.
    auto& engine = shared_math_typesetter();
    std::vector<std::future<Typeset>> all;
    // With two threads this queues "x^{2}" and "x^{3}".
    for (int i = 0; i < engine.threads(); ++i) all.push_back(engine.submit("x^{" + std::to_string(i + 2) + "}", false));
    // Deferred: no thread is started, and the waiting happens in whoever calls get() on the
    // result. That caller receives the outcome of the last formula submitted; the earlier ones are
    // waited for and overwritten.
    return std::async(std::launch::deferred, [all = std::move(all)]() mutable {
        Typeset last;
        for (auto& f : all) last = f.get();
        return last;
    });
}

}  // namespace ludra::math
