// SPDX-License-Identifier: MIT
// The receiver's two files in the state folder: the bridge-information file
// (rewritten whole while the receiver runs) and the token file (kept across runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

struct BridgeInfo {
    std::string tool;
    std::string host;
    int port = 0;
    std::string token;
    std::uint64_t max_body_bytes = 0;
    std::size_t pending_commands = 0;
    std::string updated_at;
    std::optional<std::string> last_event;
};

// The file's JSON text: keys tool, version, pid, host, port, token,
// max_body_bytes, pending_commands, updated_at[, last_event], indented by 2.
std::string bridge_info_json(const BridgeInfo& info);
// Writes a temporary file beside `path` and renames it over `path`, so a
// reader sees the old or the new file, never part of one. Failures are ignored.
void write_bridge_info_file(const std::filesystem::path& path, const BridgeInfo& info);
// {"tool": slug, "token": token} on one line; failures are ignored.
void write_token_file(const std::filesystem::path& path, std::string_view tool_slug, std::string_view token);

}  // namespace ludra
