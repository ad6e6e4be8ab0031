// SPDX-License-Identifier: MIT
#include "core/ui_helpers/dialog_timers.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"

#include <QTimer>
#include <QWidget>

#include <atomic>

namespace ludra {

// Runs dialog callbacks behind a guard and ties delayed ones to their window. A scheduled job is a
// single-shot QTimer parented to the window and listed under a growing id until it fires or is
// cancelled. The destructor cancels what is left, because the timer callbacks use the job object
// itself.
void run_guarded(const std::function<void()>& fn) {
    static std::atomic<bool> logged{false};
    auto report = [](const std::string& what) {
        // exchange returns the old value, so just the first failure passes, even with several
        // threads.
        if (logged.exchange(true)) return;
        log_warning("Dialog callback failed", {{"error", utf8_prefix(what, 500)}});
    };
    try {
        if (fn) fn();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        log_swallowed_exception("Ignored failure in run_guarded");
        report("unknown error");
    }
}

DialogAfterJobs::DialogAfterJobs(QWidget* window) : window_(window) {}

DialogAfterJobs::~DialogAfterJobs() { cancel_all(); }

std::optional<int> DialogAfterJobs::after(int ms, std::function<void()> fn) {
    if (!window_) return std::nullopt;
    auto* timer = new QTimer(window_);  // dies with the window, and so does the callback
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // coarse timers may fire 5 % early
    const int id = next_id_++;
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)] {
        // The id goes before the callback runs, so pending() no longer counts this job and
        // cancelling it from inside does nothing.
        timers_.erase(id);
        timer->deleteLater();
        run_guarded(fn);
    });
    timers_[id] = timer;
    // A negative delay counts as 0.
    timer->start(std::max(0, ms));
    return id;
}

std::optional<int> DialogAfterJobs::after_idle(std::function<void()> fn) {
    if (!window_) {
        run_guarded(fn);
        return std::nullopt;
    }
    return after(0, std::move(fn));
}

void DialogAfterJobs::cancel(std::optional<int> id) {
    if (!id) return;
    auto it = timers_.find(*id);
    if (it == timers_.end()) return;
    // Null when the window has already destroyed its timer.
    if (it->second) {
        it->second->stop();
        it->second->deleteLater();
    }
    timers_.erase(it);
}

void DialogAfterJobs::cancel_all() {
    for (auto& [id, timer] : timers_) {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    }
    timers_.clear();
}

std::size_t DialogAfterJobs::pending() const { return timers_.size(); }

}  // namespace ludra
