// SPDX-License-Identifier: MIT
#include "core/import/claude_branch_p.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace ludra::claude_detail {

namespace {

// Also takes 0x1C to 0x1F, which isspace() in the C locale would not.
bool is_py_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at s[i] (invalid bytes as themselves).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xE3 >> 4 is 14, so three bytes. A stray
    // continuation byte matches no pattern and counts as one.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the view counts as a single byte, so the loop below stays
    // inside it.
    if (i + n > s.size()) n = 1;
    len = static_cast<std::size_t>(n);
    if (n == 1) return b;
    // Keeps the payload bits of the first byte. For E3 80 80 the mask is 0x0F, and 3 shifted left
    // by 12 gives U+3000, a space.
    char32_t c = b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// A message with neither time gets 0, so it loses to a message with a positive time.
double leaf_time(const MessageFacts& m) {
    if (m.created) return *m.created;
    if (m.updated) return *m.updated;
    return 0.0;
}

}  // namespace

// Returns a part of the caller's view, so the result is valid only as long as the text behind it.
std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0, len = 0;
    while (b < s.size() && is_py_space(decode_at(s, b, len))) b += len;
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The length check stops at stray bytes: in "a \x80" the step back lands on the space,
        // whose one byte does not reach the end, so nothing is cut.
        if (!is_py_space(decode_at(s, start, len)) || start + len != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

// Picks the newest message as the end of the branch. Gives an empty string when no message is an
// object with a uuid.
std::string find_leaf(const std::vector<MessageFacts>& messages) {
    const MessageFacts* best = nullptr;
    double best_time = 0;
    for (const auto& m : messages) {
        if (!m.is_object || m.uuid.empty()) continue;
        double t = leaf_time(m);
        if (!best || t >= best_time) {  // equal times: the later message wins
            best = &m;
            best_time = t;
        }
    }
    return best ? best->uuid : std::string();
}

// Returns positions in `messages`, oldest first. The maps below hold views into its strings, so
// the vector must not change meanwhile.
std::vector<std::size_t> branch(const std::vector<MessageFacts>& messages, const std::string& leaf) {
    std::unordered_map<std::string_view, std::size_t> by_id;
    // emplace keeps the first message when a uuid occurs twice.
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].is_object && !messages[i].uuid.empty()) by_id.emplace(messages[i].uuid, i);
    // One parent that is present in the list is enough to follow links. The root id, a message
    // naming itself and a parent not in the list do not count.
    bool linked = false;
    for (const auto& m : messages) {
        if (!m.is_object || m.uuid.empty() || m.parent.empty() || m.parent == kClaudeRootMessageUuid ||
            m.parent == m.uuid)
            continue;
        if (by_id.count(m.parent)) {
            linked = true;
            break;
        }
    }
    std::vector<std::size_t> out;
    if (!linked) {
        // Older exports carry no parent links: the conversation is every
        // message, by creation time; a message without a time keeps its
        // place after the one before it.
        std::vector<std::pair<double, std::size_t>> keyed;
        // Puts messages before the first dated one at the front. With times none, 20, none, 10 the
        // keys are -1e300, 20, 20, 10 and the order is 0, 3, 1, 2.
        double last = -1e300;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!messages[i].is_object) continue;
            if (messages[i].created) last = *messages[i].created;
            keyed.emplace_back(last, i);
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [t, i] : keyed) out.push_back(i);
        return out;
    }
    std::unordered_set<std::string_view> seen;
    std::string_view id = leaf;
    while (!id.empty() && id != kClaudeRootMessageUuid) {
        auto it = by_id.find(id);
        // An unknown id ends the walk, and so does one already visited, or parents forming a ring
        // would loop for ever.
        if (it == by_id.end() || !seen.insert(id).second) break;
        out.push_back(it->second);
        id = messages[it->second].parent;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<ConversationSummary> summarize(const ConversationFacts& conv) {
    if (!conv.messages_is_list || conv.messages.empty() || conv.uuid.empty()) return std::nullopt;
    ConversationSummary s;
    s.conv_id = conv.uuid;
    s.title = conv.title;
    s.create_time = conv.created;
    s.update_time = conv.updated ? conv.updated : conv.created;
    // Counts along the chosen branch only, so replies on other branches do not add to the number.
    for (std::size_t i : branch(conv.messages, find_leaf(conv.messages)))
        if (conv.messages[i].counted) ++s.message_count;
    std::unordered_map<std::string_view, int> replies;
    for (const auto& m : conv.messages) {
        if (!m.is_object || m.parent.empty() || m.parent == kClaudeRootMessageUuid) continue;
        // A second message with the same parent is a fork. Messages directly under the root id
        // were skipped above, so several of those alone do not set the flag.
        if (++replies[m.parent] > 1) {
            s.has_branches = true;
            break;
        }
    }
    return s;
}

// Covers messages on all branches, unlike message_count.
std::uint64_t text_bytes(const ConversationFacts& conv) {
    std::uint64_t total = 0;
    for (const auto& m : conv.messages) total += m.text_bytes;
    return total;
}

}  // namespace ludra::claude_detail
