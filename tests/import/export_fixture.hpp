// SPDX-License-Identifier: MIT
// Export archives made by the tests: ZIP members written with libzip, and
// Claude-shaped conversations as the official export writes them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ludra::test {

struct ZipMember {
    std::string name;  // bytes as stored
    std::string data;
    bool utf8_flag = true;  // false: the name is stored without the UTF-8 flag
    bool stored = false;    // no compression
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

inline constexpr const char* kRoot = "00000000-0000-4000-8000-000000000000";

// One export message. `parent` empty: no parent_message_uuid key (older exports).
nlohmann::ordered_json export_message(const std::string& uuid, const std::string& parent, const std::string& sender,
                                      const std::string& text, const std::string& created_at);
nlohmann::ordered_json export_conversation(const std::string& uuid, const std::string& name,
                                           const std::string& created_at, const std::string& updated_at,
                                           nlohmann::ordered_json messages);
// A linear chat of `turns` human/assistant pairs with `words` pseudo-random
// words per message (seeded), times a minute apart from `start` (epoch s).
nlohmann::ordered_json linear_conversation(const std::string& uuid, const std::string& name, int turns, int words,
                                           unsigned seed, long start);
std::string iso_utc(long epoch_seconds);

// An archive with users.json and the given conversations.json text.
void write_claude_export(const std::filesystem::path& path, const std::string& conversations_json,
                         bool stored = false);

// Damage as archives meet it: the checksum stored for `member` in the
// central directory no longer matches its data (the data itself is whole).
void break_member_checksum(const std::filesystem::path& path, const std::string& member);
// The first `keep` bytes of the file only, as a download cut short.
void truncate_file(const std::filesystem::path& path, std::uintmax_t keep);
// The JSON text of `conversations` with conversation `broken` (from 1) made
// invalid JSON (a comma dropped between two of its members).
std::string conversations_with_malformed(const nlohmann::ordered_json& conversations, std::size_t broken);

}  // namespace ludra::test
