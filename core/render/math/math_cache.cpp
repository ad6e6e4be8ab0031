// SPDX-License-Identifier: MIT
#include "core/render/math/math_cache.hpp"

#include "core/render/math/math_detect.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/base/logger.hpp"

#include <chrono>

namespace ludra::math {

// Typesets each formula once and hands the shared result to every caller. Formulas are keyed by
// display flag and TeX text; prefetch submits them early so the engine can work while the caller
// goes on, and get waits for the answer and stores it. One mutex guards the entries and the
// counter, but is released during the wait.
MathCache::MathCache(MathTypesetter* engine) : engine_(engine) {}

// The caller must hold mutex_. Only a new key is submitted; without an engine it is resolved at
// once with no formula.
MathCache::Entry& MathCache::entry_locked(const std::string& tex, bool display) {
    auto [it, inserted] = entries_.try_emplace({display, tex});
    if (inserted) {
        if (engine_ != nullptr) {
            it->second.pending = engine_->submit(tex, display).share();
            ++submitted_;
        } else {
            it->second.resolved = true;
        }
    }
    return it->second;
}

void MathCache::prefetch(std::string_view text) {
    auto spans = find_math(text);
    if (spans.empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& s : spans) entry_locked(s.tex, s.display);
}

void MathCache::prefetch(const MessageList& messages) {
    for (const auto& m : messages)
        if (m.role != "user") prefetch(m.text);
}

std::shared_ptr<const Formula> MathCache::get(const std::string& tex, bool display) {
    std::unique_lock lock(mutex_);
    Entry& e = entry_locked(tex, display);
    if (e.resolved) return e.formula;
    // The engine answers every formula (a watchdog ends long ones); the
    // wait is bounded all the same, so a save never hangs on math.
    Typeset result;
    if (e.pending.valid()) {
        // Each waiter takes its own copy of the shared future, so it can wait without the lock.
        auto pending = e.pending;
        lock.unlock();
        if (pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
            result = pending.get();
        } else {
            result.error = "typesetting timed out";
        }
        lock.lock();
    }
    Entry& done = entries_[{display, tex}];
    if (done.resolved) return done.formula;  // another thread finished it meanwhile
    // Set for failures and time-outs too: the formula stays null and later calls return that at
    // once, without another wait.
    done.resolved = true;
    if (result.ok) {
        if (auto metrics = svg_metrics(result.svg)) {
            auto f = std::make_shared<Formula>();
            f->tex = tex;
            f->display = display;
            f->svg = std::move(result.svg);
            f->metrics = *metrics;
            done.formula = std::move(f);
        }
    }
    return done.formula;
}

std::size_t MathCache::submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

std::shared_ptr<MathCache> cache_or_new(const std::shared_ptr<MathCache>& given) {
    if (given) return given;
    return std::make_shared<MathCache>(&shared_math_typesetter());
}

}  // namespace ludra::math
