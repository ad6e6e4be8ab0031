// SPDX-License-Identifier: MIT
#include "core/bridge/receiver_json.hpp"

#include "core/bridge/bridge_normalize.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#ifdef LUDRA_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace ludra {
namespace {

// Turns a posted body into an nlohmann tree. Where simdjson is built in, a pooled parser reads the
// text in place and the result is copied into the tree, so that the parser can go back to the pool
// for the next request. Numbers simdjson cannot hold, or a failed buffer allocation, send the same
// text on to nlohmann's parser, which is the only path when simdjson is absent. That path scans
// the nesting depth first. The pool is the only state shared between calls and has its own mutex.
bool has_bom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

std::shared_ptr<nlohmann::json> parse_with_nlohmann(std::string_view text, int max_depth) {
    // nlohmann's parser keeps its own stack, but the tree it builds is later
    // walked recursively; refuse deep documents before building anything.
    if (json_nesting_depth(text, max_depth) > max_depth) return nullptr;
    auto doc = std::make_shared<nlohmann::json>(nlohmann::json::parse(text.begin(), text.end(), nullptr, false));
    if (doc->is_discarded()) return nullptr;
    return doc;
}

#ifdef LUDRA_HAVE_SIMDJSON
// Parsers keep their buffers between requests: fresh memory for a 16 MiB body
// costs more than the parsing itself on some machines. Only a few are kept.
class ParserPool {
public:
    static ParserPool& instance() {
        // Allocated once and never destroyed, so a request still running while static objects are
        // torn down finds the pool intact.
        static auto* pool = new ParserPool();
        return *pool;
    }
    // Hands out the parser returned last, or a new one when none is idle, so a request never waits
    // for another to finish parsing. The caller owns it until give().
    std::unique_ptr<simdjson::dom::parser> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<simdjson::dom::parser>();
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
    }
    void give(std::unique_ptr<simdjson::dom::parser> p) {
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(p));
    }

private:
    // Limits the idle parsers, not those in use: with three requests at once, the third parser
    // returned is freed with its buffers.
    static constexpr std::size_t kKept = 2;
    std::mutex mutex_;
    std::vector<std::unique_ptr<simdjson::dom::parser>> free_;
};

// Depth is bounded by the parser's max_depth, so the recursion is too.
nlohmann::json to_nlohmann(simdjson::dom::element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
    case T::OBJECT: {
        nlohmann::json out = nlohmann::json::object();
        auto& map = out.get_ref<nlohmann::json::object_t&>();
        simdjson::dom::object obj = e.get_object().value_unsafe();
        // Assigning over an existing key makes the last duplicate win: {"a":1,"a":2} gives a = 2.
        // A plain insert would keep the first.
        for (auto field : obj) map.insert_or_assign(std::string(field.key), to_nlohmann(field.value));
        return out;
    }
    case T::ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        auto& vec = out.get_ref<nlohmann::json::array_t&>();
        simdjson::dom::array arr = e.get_array().value_unsafe();
        for (auto item : arr) vec.push_back(to_nlohmann(item));
        return out;
    }
    case T::STRING:
        return nlohmann::json(bridge_json::copy_text(e.get_string().value_unsafe()));
    case T::INT64:
        return nlohmann::json(e.get_int64().value_unsafe());
    case T::UINT64:
        return nlohmann::json(e.get_uint64().value_unsafe());
    case T::DOUBLE:
        return nlohmann::json(e.get_double().value_unsafe());
    case T::BOOL:
        return nlohmann::json(e.get_bool().value_unsafe());
    case T::NULL_VALUE:
        break;
    }
    return nlohmann::json(nullptr);
}
#endif

}  // namespace

// One pass with a counter and no recursion, so hostile depth costs no stack. Bracket kinds are not
// matched and validity is left to the parser: "[[1],{}]" gives 2, and so does "[{".
int json_nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return limit + 1;
            }
            break;
        case ']':
        case '}':
            // Surplus closing brackets must not push the count below zero, or later openings would
            // be undercounted.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::shared_ptr<nlohmann::json> parse_json_body(std::string& text, int max_depth) {
    if (text.empty() || has_bom(text)) return nullptr;
#ifdef LUDRA_HAVE_SIMDJSON
    static_assert(kJsonBodyPadding >= simdjson::SIMDJSON_PADDING);
    {
        auto parser = ParserPool::instance().take();
        const std::size_t len = text.size();
        bool fallback = false;
        std::shared_ptr<nlohmann::json> doc;
        // A pooled parser may come from a smaller body or another depth limit. Taking the larger
        // of the two sizes keeps a big buffer big: a parser with room for 4 MiB is not shrunk for
        // a 1 MiB body.
        if (parser->max_depth() != static_cast<std::size_t>(max_depth) || parser->capacity() < len) {
            if (parser->allocate(std::max(len, parser->capacity()), static_cast<std::size_t>(max_depth)) !=
                simdjson::SUCCESS) {
                fallback = true;
            }
        }
        if (!fallback) {
            // Parse in place: the padding lives in the buffer's spare capacity.
            text.resize(len + simdjson::SIMDJSON_PADDING, '\0');
            // The length leaves out the padding, and the last argument tells simdjson not to make
            // its own padded copy.
            auto result = parser->parse(reinterpret_cast<const uint8_t*>(text.data()), len, false);
            if (!result.error()) {
                // The simdjson elements point into the parser's buffers, so the whole tree must be
                // copied before the parser is given back.
                doc = std::make_shared<nlohmann::json>(to_nlohmann(result.value_unsafe()));
            } else {
                switch (result.error()) {
                // Numbers simdjson cannot hold (big integers) are still JSON:
                // let the general parser decide.
                case simdjson::NUMBER_ERROR:
                case simdjson::NUMBER_OUT_OF_RANGE:
                    fallback = true;
                    break;
                // Other errors, such as bad syntax or too much depth, are final: doc stays null
                // and is returned.
                default:
                    break;
                }
            }
            // Cut the padding off before any fallback; nlohmann's parser would take the added zero
            // bytes as part of the document.
            text.resize(len);
        }
        ParserPool::instance().give(std::move(parser));
        if (!fallback) return doc;
    }
#endif
    return parse_with_nlohmann(text, max_depth);
}

}  // namespace ludra
