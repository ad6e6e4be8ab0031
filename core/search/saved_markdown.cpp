// SPDX-License-Identifier: MIT
#include "core/search/saved_markdown.hpp"

#include "core/base/text_util.hpp"
#include "core/i18n/i18n.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace ludra::search {
namespace {

// The texts of a key in every language of the program.
std::vector<std::string> all_languages(const char* key, const char* english) {
    // English comes first, so the result is never empty; header_value() relies on this to tell a
    // filled cache entry from a new one. Texts that are equal in several languages appear once.
    std::vector<std::string> out{english};
    for (const auto& [lang, table] : shared_translation_table()) {
        if (auto it = table.find(key); it != table.end() && !list_contains(out, it->second)) out.push_back(it->second);
    }
    return out;
}

const std::map<std::string, std::string>& role_labels() {
    // Built on first use and kept for the whole run; the initialization of a local static is
    // thread-safe.
    static const std::map<std::string, std::string> labels = [] {
        std::map<std::string, std::string> m;
        m["Claude"] = "assistant";
        const std::pair<const char*, const char*> keys[] = {{"role.user", "User"},         {"role.assistant", "Assistant"},
                                                            {"role.system", "System"},     {"role.tool", "Tool"},
                                                            {"role.participant", "Other User"}};
        for (const auto& [key, english] : keys) {
            // Cuts off "role.", so "role.user" gives the role "user".
            const std::string role = std::string(key).substr(5);
            for (const auto& label : all_languages(key, english)) m[label] = role;
        }
        // If languages use one label for two roles, the later assignment wins, and "other" is
        // assigned last.
        for (const auto& label : all_languages("role.other", "Message")) m[label] = "other";
        return m;
    }();
    return labels;
}

// "Saved at: " in either language: the value after it, or none.
std::optional<std::string> header_value(std::string_view line, const char* key, const char* english) {
    static std::map<std::string, std::vector<std::string>> cache;
    static std::mutex m;
    std::vector<std::string> labels;
    {
        std::lock_guard lock(m);
        auto& c = cache[key];
        // Only the first call for a key looks through the translations. The labels are then
        // copied, so the comparison below runs without the lock.
        if (c.empty()) c = all_languages(key, english);
        labels = c;
    }
    for (const auto& label : labels) {
        if (starts_with(line, label)) return trim(line.substr(label.size()));
    }
    return std::nullopt;
}

// Returns the number of fence characters when the line can open or close a code block, otherwise
// 0. fence_char is set only when a fence is found.
std::size_t fence_length(std::string_view line, char& fence_char) {
    std::size_t sp = 0;
    while (sp < line.size() && line[sp] == ' ') ++sp;
    // Four or more spaces make an indented code block in Markdown, not a fence.
    if (sp > 3 || sp >= line.size()) return 0;
    const char c = line[sp];
    if (c != '`' && c != '~') return 0;
    std::size_t n = 0;
    while (sp + n < line.size() && line[sp + n] == c) ++n;
    if (n < 3) return 0;
    // A backtick later in the line means inline code: "```a```" is no fence, while "```cpp" gives
    // 3. Tilde fences have no such limit.
    if (c == '`' && line.substr(sp + n).find('`') != std::string_view::npos) return 0;
    fence_char = c;
    return n;
}

// "### 12. Claude (2025-03-01 18:15)" when 12 is the expected number.
bool message_head(std::string_view line, int expected, std::string& label, std::int64_t& time) {
    if (!starts_with(line, "### ")) return false;
    std::string_view rest = line.substr(4);
    const std::string number = std::to_string(expected) + ". ";
    if (!starts_with(rest, number)) return false;
    rest.remove_prefix(number.size());
    time = 0;
    // The optional message time the renderer adds: " (YYYY-MM-DD HH:MM)".
    constexpr std::size_t kTimeMark = 19;  // " (" + 16 + ")"
    if (rest.size() > kTimeMark && rest.back() == ')' && rest.substr(rest.size() - kTimeMark, 2) == " (") {
        // In "Claude (2025-03-01 18:15)", 25 characters long, the mark starts at 6 and the 16
        // characters of the time at 8. Brackets that hold no valid time stay part of the label.
        if (std::int64_t t = parse_local_time(rest.substr(rest.size() - 17, 16))) {
            time = t;
            rest.remove_suffix(kTimeMark);
        }
    }
    label = trim(rest);
    return true;
}

// Gives the gathered body to the last message in out, so it must run before the next message is
// appended. At the first head out is still empty and nothing happens.
void finish_message(std::vector<IndexedMessage>& out, std::string& body) {
    if (out.empty()) return;
    // The "---" before the next head belongs to the file, not the message.
    std::string_view b = body;
    auto drop_blank_tail = [&b] {
        while (!b.empty() && (b.back() == '\n' || b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
    };
    drop_blank_tail();
    // "Hi", a blank line and "---" become "Hi". Only one rule is taken off, so a rule that the
    // message itself ends with remains. The second comparison covers a message with no text at
    // all.
    if (ends_with(b, "\n---") || b == "---") {
        b.remove_suffix(3);
        drop_blank_tail();
    }
    while (!b.empty() && b.front() == '\n') b.remove_prefix(1);
    ProseAndCode parts = split_fenced_code(b);
    out.back().text = std::move(parts.prose);
    out.back().code = std::move(parts.code);
    // Cleared last, because b is only a view into body.
    body.clear();
}

}  // namespace

std::string role_from_label(std::string_view label) {
    const auto& labels = role_labels();
    if (auto it = labels.find(std::string(trim_view(label))); it != labels.end()) return it->second;
    // Any label not in the table is taken for a person's name in a shared conversation.
    return "participant";
}

// Any run of separators ends a tag, and repeated tags are kept once: "[#work], travel, #work"
// gives "work" and "travel". A space separates too, so "new york" gives two tags.
std::vector<std::string> split_tag_string(std::string_view tags) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::string t = trim(cur);
        if (!t.empty() && !list_contains(out, t)) out.push_back(t);
        cur.clear();
    };
    std::size_t i = 0;
    while (i < tags.size()) {
        static const std::string_view kSeparators[] = {"[", "]", "#", ",", " ", "\t", "(", ")", "、", "【", "】",
                                                       "［", "］", "＃", "　", "，"};
        bool sep = false;
        for (auto s : kSeparators) {
            // Separators may be several bytes long, so they are compared as strings. substr()
            // stops at the end of the text, so a long separator cannot read past it.
            if (tags.substr(i, s.size()) == s) {
                flush();
                i += s.size();
                sep = true;
                break;
            }
        }
        if (!sep) cur += tags[i++];
    }
    flush();
    return out;
}

// Reads line by line in two states: the header, up to the first message head, and then the
// messages. Text between heads gathers in body until finish_message() stores it.
SavedMarkdown read_saved_markdown(std::string_view text) {
    SavedMarkdown out;
    // Without this, a byte order mark would keep the first line from being seen as the "# " title.
    if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t pos = 0;
    bool in_header = true;
    std::size_t fence = 0;
    char fence_char = 0;
    std::string body;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, next - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        pos = next;
        if (in_header) {
            if (out.title.empty() && starts_with(line, "# ")) {
                out.title = trim(line.substr(2));
                continue;
            }
            if (starts_with(line, "> ")) {
                std::string_view v = line.substr(2);
                if (auto s = header_value(v, "meta.saved_at", "Saved at:")) out.saved_at = *s;
                else if (auto u = header_value(v, "meta.url", "URL:")) out.url = *u;
                else if (auto t = header_value(v, "meta.tags", "Tags:")) out.tags = split_tag_string(*t);
                continue;
            }
        }
        std::string label;
        std::int64_t time = 0;
        // A head counts only outside a code block and with the next number in order. While message
        // 3 is read, a heading "### 1. Setup" in its text stays text, because 4 is expected.
        if (!fence && message_head(line, static_cast<int>(out.messages.size()) + 1, label, time)) {
            finish_message(out.messages, body);
            in_header = false;
            IndexedMessage m;
            m.place = static_cast<int>(out.messages.size()) + 1;
            m.role = role_from_label(label);
            m.time = time;
            out.messages.push_back(std::move(m));
            continue;
        }
        // Header lines that are neither title, known field nor message head belong to no message.
        if (in_header) continue;
        char c = 0;
        if (fence) {
            const std::size_t n = fence_length(line, c);
            // A block closes only with the same character, at least as many of them and nothing
            // after them. A block opened with four backticks can therefore show a line of three.
            if (n >= fence && c == fence_char && trim_view(line.substr(line.find(c) + n)).empty()) fence = 0;
        } else if (const std::size_t n = fence_length(line, c)) {
            fence = n;
            fence_char = c;
        }
        // Fence lines are kept in the body, since split_fenced_code() needs them to tell code from
        // prose.
        body.append(line);
        body += '\n';
    }
    // No further head follows the last message, so its body is stored here.
    finish_message(out.messages, body);
    return out;
}

}  // namespace ludra::search
