// SPDX-License-Identifier: MIT
// One search: the FTS5 match gives the keys of the matching messages in key
// order, that is grouped by conversation; the groups are filtered, scored
// and sorted here, and only the page asked for is read from the tables.
#include "core/search/search_index.hpp"

#include "core/search/snippet_p.hpp"
#include "core/search/sqlite_util_p.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace ludra::search {

namespace {

// Conversation relevance is BM25 with the conversation as the document and
// its matching messages as the term frequency: a conversation that comes back
// to the words in many of its messages ranks above one that mentions them
// once, a long conversation needs more such messages than a short one, and a
// match in the title counts as much as a few messages.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Added once for a title match, whatever the number of hits. In a conversation of average length
// two matching messages score 1.375 and three 1.571, so a title match lies between them.
constexpr double kTitleWeight = 1.5;

// The hit part grows ever more slowly and stays below kK1 + 1 = 2.2. One hit at average length has
// `norm` 1 and scores 2.2 / 2.2 = 1; at twice that length `norm` is 1.75 and the score about 0.71.
// Both `max` calls keep the division sound for empty conversations.
double relevance(std::size_t hits, bool title_hit, int messages, double average) {
    double score = title_hit ? kTitleWeight : 0.0;
    if (hits > 0) {
        const double h = static_cast<double>(hits);
        const double norm = 1 - kB + kB * std::max(1, messages) / std::max(1.0, average);
        score += h * (kK1 + 1) / (h + kK1 * norm);
    }
    return score;
}

// One conversation of the result. `hits` counts all its matching messages without the title, while
// `key_count` stops at the number of snippets asked for and includes a title match.
struct Group {
    std::int64_t conv = 0;
    std::size_t hits = 0;
    bool title_hit = false;
    std::uint32_t first_key = 0;  // the first matching messages: keys[first_key, first_key + key_count)
    std::uint32_t key_count = 0;
    double score = 0;
    std::int64_t date = 0;
};

// Opens a transaction only when none is running, and commits only one it opened itself. Copying is
// disabled because a copy would commit a second time.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db_(db) {
        active_ = sqlite3_get_autocommit(db_) && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadTransaction() {
        if (active_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool active_ = false;
};

Group new_group(std::int64_t conv) {
    Group g;
    g.conv = conv;
    return g;
}

}  // namespace

// The keys of the messages matching `expr`, in key order. An aggregate
// inside the statement hands them over: one sqlite3_step for the whole match
// instead of one per message (a common word matches tens of thousands).
void SearchIndex::for_each_match_locked(const std::string& expr, const std::function<void(std::int64_t)>& fn) {
    // `fn` is reached through `key_sink_`, a single slot on the index, so a callback must not
    // start another match. The pointer is cleared on both ways out, since `fn` belongs to the
    // caller and may be gone after the call.
    Stmt st(db_, "SELECT ludra_each_key(rowid) FROM message_fts WHERE message_fts MATCH ?1");
    st.bind(1, expr);
    key_sink_ = &fn;
    try {
        st.run();
    } catch (...) {
        key_sink_ = nullptr;
        throw;
    }
    key_sink_ = nullptr;
}

// Message count and date of every conversation, read once and reused until `data_version_`
// changes. The returned reference stays current only until a later call reloads the table.
const SearchIndex::ConversationFacts& SearchIndex::facts_locked() {
    const std::uint64_t version = data_version_;  // checked by the caller
    if (!facts_) facts_ = std::make_unique<ConversationFacts>();
    if (facts_->valid && facts_->version == version) return *facts_;
    facts_->by_conv.clear();
    Stmt st(db_, "SELECT conv, message_count, date FROM conversations");
    double total = 0;
    while (st.step()) {
        const int n = static_cast<int>(st.int64(1));
        facts_->by_conv[st.int64(0)] = {n, st.int64(2)};
        total += n;
    }
    // 1 for an empty index avoids dividing by zero.
    facts_->average_messages = facts_->by_conv.empty() ? 1 : total / static_cast<double>(facts_->by_conv.size());
    // Marked current only after the full read: if a step throws, the old version stays and the
    // next call loads again.
    facts_->version = version;
    facts_->valid = true;
    return *facts_;
}

// Collects the allowed and the excluded conversations first, then groups the matching keys, scores
// and sorts the groups, and last reads texts for the requested page alone. The time measured
// includes waiting for the mutex.
SearchResults SearchIndex::search(const SearchRequest& request) {
    const auto t0 = std::chrono::steady_clock::now();
    SearchResults results;
    results.query = parse_query(request.query);
    const ParsedQuery& q = results.query;
    std::lock_guard lock(mutex_);
    if (!db_) throw SearchError("the index is closed");
    // One read transaction for the whole search: one snapshot, and the
    // locks taken once instead of per statement.
    ReadTransaction snapshot(db_);
    // Has to come before facts_locked(), which trusts `data_version_` when it decides whether its
    // table can be reused.
    check_version_locked();
    if (needs_rebuild_) throw SearchError("the index must be rebuilt");
    if (q.terms.empty() && !q.has_filters()) return results;
    const auto& facts = facts_locked();

    // Conversations the filters allow (none: all).
    std::optional<std::unordered_set<std::int64_t>> allowed;
    // Roles are missing here because they select messages, not conversations; `role_mask` handles
    // them below.
    if (!q.projects.empty() || !q.tags.empty() || q.after || q.before) {
        std::string sql = "SELECT conv FROM conversations WHERE date >= ?1 AND date < ?2";
        // ?1 and ?2 are the dates, so the list starts at 3. Two projects and one tag give `IN
        // (?3,?4)` and `tag_key = ?5`. Only numbers are put into the SQL; the values are bound
        // below in the same order, projects before tags.
        int n = 3;
        if (!q.projects.empty()) {
            sql += " AND project_key IN (";
            for (std::size_t i = 0; i < q.projects.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(n++);
            sql += ")";
        }
        for (std::size_t i = 0; i < q.tags.size(); ++i)
            sql += " AND conv IN (SELECT conv FROM tags WHERE tag_key = ?" + std::to_string(n++) + ")";
        Stmt st(db_, sql.c_str());
        // An absent date becomes the lowest or highest value, so the statement keeps one form. The
        // start is inclusive and the end exclusive: `after:2025-03 before:2025-04` covers exactly
        // March.
        st.bind(1, q.after ? local_day_start(*q.after) : std::numeric_limits<std::int64_t>::min());
        st.bind(2, q.before ? local_day_start(*q.before) : std::numeric_limits<std::int64_t>::max());
        n = 3;
        for (const auto& p : q.projects) st.bind(n++, fold_key(p));
        for (const auto& t : q.tags) st.bind(n++, fold_key(t));
        // Created even if no row follows: an empty set allows no conversation, whereas no set
        // allows all.
        allowed.emplace();
        while (st.step()) allowed->insert(st.int64(0));
    }

    // Conversations that hold an excluded term anywhere.
    std::unordered_set<std::int64_t> excluded;
    if (const std::string ex = match_expression(q, true); !ex.empty()) {
        std::int64_t last = -1;
        for_each_match_locked(ex, [&](std::int64_t key) {
            const std::int64_t conv = conv_of(key);
            // Keys arrive grouped by conversation, so comparing with the previous one spares
            // repeated inserts.
            if (conv != last) excluded.insert(conv);
            last = conv;
        });
    }

    // One bit per role, so several `role:` filters admit any of them; 0 means no role filter.
    unsigned role_mask = 0;
    for (const auto& r : q.roles) role_mask |= 1u << role_code(r);

    auto admits = [&](std::int64_t conv) {
        // The last test drops keys whose conversation has no row in the facts, and so makes the
        // `at()` in the scoring loop sure to find its entry.
        return (!allowed || allowed->count(conv)) && !excluded.count(conv) && facts.by_conv.count(conv);
    };

    std::vector<Group> groups;
    groups.reserve(facts.by_conv.size());
    std::vector<std::int64_t> keys;
    if (q.has_positive_terms()) {
        std::int64_t current = -1;
        bool current_ok = false;
        for_each_match_locked(match_expression(q, false), [&](std::int64_t key) {
            const int role = role_of(key);
            if (role_mask && !(role_mask & (1u << role))) return;
            const std::int64_t conv = conv_of(key);
            // Relies on key order: a change of conversation starts a new group, and admits() is
            // asked once per run of keys. If a conversation's keys were scattered, it would appear
            // as several groups.
            if (conv != current) {
                current = conv;
                current_ok = admits(conv);
                if (current_ok) {
                    groups.push_back(new_group(conv));
                    groups.back().first_key = static_cast<std::uint32_t>(keys.size());
                }
            }
            if (!current_ok) return;
            Group& g = groups.back();
            if (role == kRoleTitle) g.title_hit = true;
            else ++g.hits;
            // Further matches still count as hits but keep no key. Since a group is complete
            // before the next begins, its keys lie side by side in `keys`.
            if (g.key_count < request.snippets) {
                keys.push_back(key);
                ++g.key_count;
            }
        });
    } else {
        // Only filters (or only exclusions): every conversation they leave.
        for (const auto& [conv, f] : facts.by_conv)
            if (admits(conv)) groups.push_back(new_group(conv));
    }

    for (auto& g : groups) {
        const auto& f = facts.by_conv.at(g.conv);
        g.date = f.date;
        g.score = relevance(g.hits, g.title_hit, f.message_count, facts.average_messages);
        // The totals cover every group found, not just the page returned.
        results.total_hits += g.hits;
    }
    results.total_conversations = groups.size();

    // Newest first. The conversation number breaks ties, which makes the order complete; equal
    // dates could otherwise change places between two pages, as `partial_sort` is not stable.
    auto by_date = [](const Group& a, const Group& b) {
        return a.date != b.date ? a.date > b.date : a.conv > b.conv;
    };
    auto by_score = [&by_date](const Group& a, const Group& b) {
        return a.score != b.score ? a.score > b.score : by_date(a, b);
    };
    // An offset past the end gives an empty page.
    const std::size_t first = std::min(request.offset, groups.size());
    const std::size_t last = std::min(groups.size(), first + request.limit);
    // Without positive terms every score is 0, so date decides.
    const bool relevance_order = request.sort == SortOrder::Relevance && q.has_positive_terms();
    // Only the first `last` places are put in order: for offset 20 and limit 20 that is the best
    // 40 groups, of which the loop below reads the second half.
    if (relevance_order) std::partial_sort(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(last), groups.end(), by_score);
    else std::partial_sort(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(last), groups.end(), by_date);

    Stmt conv_st(db_,
                 "SELECT vendor, conv_id, title, project, created_at, updated_at, saved_at, date, message_count"
                 " FROM conversations WHERE conv=?1");
    Stmt tag_st(db_, "SELECT tag FROM tags WHERE conv=?1 ORDER BY tag_key");
    Stmt file_st(db_, "SELECT format, path FROM files WHERE conv=?1");
    Stmt msg_st(db_, "SELECT time, body, code FROM messages WHERE id=?1");
    for (std::size_t i = first; i < last; ++i) {
        const Group& g = groups[i];
        ConversationHit hit;
        conv_st.bind(1, g.conv);
        if (!conv_st.step()) {
            // The statements are shared by all rounds of the loop, and SQLite refuses new bindings
            // until a stepped statement is reset, so each way out resets it.
            conv_st.reset();
            continue;
        }
        hit.vendor = conv_st.text(0);
        hit.conv_id = conv_st.text(1);
        hit.title = conv_st.text(2);
        hit.project = conv_st.text(3);
        hit.created_at = conv_st.int64(4);
        hit.updated_at = conv_st.int64(5);
        hit.saved_at = conv_st.int64(6);
        hit.date = conv_st.int64(7);
        hit.message_count = static_cast<int>(conv_st.int64(8));
        conv_st.reset();
        tag_st.bind(1, g.conv);
        while (tag_st.step()) hit.tags.push_back(tag_st.text(0));
        tag_st.reset();
        file_st.bind(1, g.conv);
        while (file_st.step()) hit.files[file_st.text(0)].push_back(file_st.text(1));
        file_st.reset();
        hit.hits = g.hits;
        hit.title_hit = g.title_hit;
        hit.score = g.score;
        for (std::uint32_t k = 0; k < g.key_count; ++k) {
            const std::int64_t key = keys[g.first_key + k];
            msg_st.bind(1, key);
            if (!msg_st.step()) {
                msg_st.reset();
                continue;
            }
            MessageHit m;
            m.place = place_of(key);
            m.role = role_name(role_of(key));
            m.time = msg_st.int64(0);
            const std::string body = unpack_text(msg_st.blob(1));
            bool found = false;
            m.snippet = make_snippet(body, q.terms, request.snippet_chars, found);
            // Code is unpacked only when the prose shows no match. If the code has none either,
            // the snippet of the prose stays.
            if (!found) {
                const std::string code = unpack_text(msg_st.blob(2));
                bool in_code = false;
                auto code_snippet = make_snippet(code, q.terms, request.snippet_chars, in_code);
                if (in_code) {
                    m.snippet = std::move(code_snippet);
                    m.in_code = true;
                }
            }
            // Comes after the last column is read, as a reset ends access to the row.
            msg_st.reset();
            hit.messages.push_back(std::move(m));
        }
        results.conversations.push_back(std::move(hit));
    }
    results.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return results;
}

}  // namespace ludra::search
