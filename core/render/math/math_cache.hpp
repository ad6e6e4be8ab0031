// SPDX-License-Identifier: MIT
// The formulas of one save: each distinct formula is typeset once and
// shared by the HTML page and the PDF. The save queues them all as soon as
// it starts, so typesetting runs while the first formats are written.
#pragma once

#include "core/render/math/math_svg.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/model/message_model.hpp"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ludra::math {

struct Formula {
    std::string tex;
    bool display = false;
    std::string svg;  // cleaned, colours as currentColor
    SvgMetrics metrics;
};

class MathCache {
public:
    // Without a typesetter every formula stays text.
    explicit MathCache(MathTypesetter* engine);

    // Queues the formulas of a text, or of every message that is rendered as
    // Markdown (all but the user's own).
    void prefetch(std::string_view text);
    void prefetch(const MessageList& messages);

    // The typeset formula, waiting for it; null when it stays text (it does
    // not parse, or there is no engine).
    std::shared_ptr<const Formula> get(const std::string& tex, bool display);

    // How many distinct formulas went to the engine.
    std::size_t submitted() const;

private:
    struct Entry {
        std::shared_future<Typeset> pending;
        bool resolved = false;
        std::shared_ptr<const Formula> formula;
    };
    Entry& entry_locked(const std::string& tex, bool display);

    MathTypesetter* engine_;
    mutable std::mutex mutex_;
    std::map<std::pair<bool, std::string>, Entry> entries_;
    std::size_t submitted_ = 0;
};

// `given`, or a cache of its own on the shared typesetter (a renderer called
// without the save's cache).
std::shared_ptr<MathCache> cache_or_new(const std::shared_ptr<MathCache>& given);

}  // namespace ludra::math
