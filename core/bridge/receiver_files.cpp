// SPDX-License-Identifier: MIT
#include "core/bridge/receiver_files_p.hpp"

#include "core/base/fs_util.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/platform/platform.hpp"
#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace ludra {
namespace {

// Makes the receiver's token and keeps the two small JSON files that carry it. A new token is
// random bytes turned into URL-safe text. The information file is built as JSON and swapped in
// through a temporary file, while the token file is written atomically and read back only if it
// names the same tool. The writers and the reader catch and log exceptions, so a failed read looks
// to the caller like an absent token. Generating a token is different: it throws when no random
// bytes can be had.
std::string base64url_no_padding(const unsigned char* data, std::size_t n) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Length without padding: 24 bytes give (96 + 2) / 3 = 32 characters, 1 byte gives 2 and 2
    // bytes give 3.
    out.reserve((n * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over: its 8 bits need two characters, the second filled up with four zero
    // bits.
    if (n - i == 1) {
        unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// Whole-file replacement without the flush to disk: the file is rewritten for
// every accepted event, and only its wholeness matters, not its durability.
// It names the token: this user's only, whatever the umask.
bool replace_file(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::path tmp = path;
    // The process id in the name keeps two running processes from writing to the same temporary
    // file.
    tmp += "." + std::to_string(platform::current_pid()) + ".tmp";
    return replace_file_unsynced(path, data, tmp, FileAccess::Private);
}

}  // namespace

std::string generate_receiver_token() {
    // A multiple of 3, so the encoder has no remainder to handle and the token has 32 characters.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the receiver token");
    return base64url_no_padding(bytes, sizeof bytes);
}

std::string bridge_info_json(const BridgeInfo& info) {
    nlohmann::ordered_json j;
    j["tool"] = info.tool;
    j["version"] = 1;
    j["pid"] = platform::current_pid();
    j["host"] = info.host;
    j["port"] = info.port;
    j["token"] = info.token;
    j["max_body_bytes"] = info.max_body_bytes;
    j["pending_commands"] = info.pending_commands;
    j["updated_at"] = info.updated_at;
    if (info.last_event) j["last_event"] = *info.last_event;
    // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default handler would
    // throw and no file would be written.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_bridge_info_file(const std::filesystem::path& path, const BridgeInfo& info) {
    try {
        replace_file(path, bridge_info_json(info));
    } catch (...) {
        log_swallowed_exception("Ignored failure in write_bridge_info_file");
    }
}

void write_token_file(const std::filesystem::path& path, std::string_view tool_slug, std::string_view token) {
    try {
        nlohmann::ordered_json j;
        j["tool"] = std::string(tool_slug);
        j["token"] = std::string(token);
        write_file_atomic(path, j.dump(), {}, FileAccess::Private);
    } catch (...) {
        log_swallowed_exception("Ignored failure in write_token_file");
    }
}

std::optional<std::string> read_token_file(const std::filesystem::path& path, std::string_view tool_slug) {
    try {
        auto text = read_file(path);
        if (!text) return std::nullopt;
        // With exceptions switched off, malformed text comes back as a discarded value, tested on
        // the next line.
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        auto tool = j.find("tool");
        auto token = j.find("token");
        // A file left by another tool counts as no token, and so does one whose slug differs only
        // in case.
        if (tool == j.end() || !tool->is_string() || tool->get<std::string>() != tool_slug) return std::nullopt;
        if (token == j.end() || !token->is_string() || token->get<std::string>().empty()) return std::nullopt;
        return token->get<std::string>();
    } catch (...) {
        log_swallowed_exception("Ignored failure in read_token_file");
        return std::nullopt;
    }
}

}  // namespace ludra
