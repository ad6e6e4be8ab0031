// SPDX-License-Identifier: MIT
// Timers bound to a dialog window: they die with the window, so a callback
// never runs after its dialog has gone, and a dialog can cancel all of its
// timers when it closes. Callbacks run guarded: a failure inside one is logged
// once per process and never reaches the user or the event loop.
#pragma once

#include <QPointer>

#include <functional>
#include <map>
#include <optional>

class QTimer;
class QWidget;

namespace ludra {

// Runs `fn`, swallowing any failure (logged once per process, 500 characters).
void run_guarded(const std::function<void()>& fn);

class DialogAfterJobs {
public:
    explicit DialogAfterJobs(QWidget* window);
    ~DialogAfterJobs();
    DialogAfterJobs(const DialogAfterJobs&) = delete;
    DialogAfterJobs& operator=(const DialogAfterJobs&) = delete;

    // Schedules `fn` in `ms` milliseconds; nothing when the window is gone.
    std::optional<int> after(int ms, std::function<void()> fn);
    // Schedules `fn` once the event loop is idle; when that cannot be
    // scheduled, `fn` runs at once and nothing is returned.
    std::optional<int> after_idle(std::function<void()> fn);
    void cancel(std::optional<int> id);
    void cancel_all();
    std::size_t pending() const;

private:
    QPointer<QWidget> window_;
    std::map<int, QPointer<QTimer>> timers_;
    int next_id_ = 1;
};

}  // namespace ludra
