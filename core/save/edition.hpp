// SPDX-License-Identifier: MIT
// What one edition (the program for one chat service) is: its names, its
// capture timings and its rules about the service's addresses. Plain data
// and pure functions; no windows, no I/O.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ludra {

struct EditionInfo {
    std::string vendor_name;    // ledger and buffer key ("claude")
    std::string package_name;
    std::string default_title;  // a conversation without a title
    std::string conv_id_regex;  // first group: the conversation id in its address
    std::string crash_buffer_subdir;
    std::string crash_buffer_name;
    bool capability_realtime = true;
    bool capability_toggle_topmost = true;
    bool enable_synth_index_reset = true;

    // Seconds.
    double bridge_runtime_max_age = 8.5;
    double bridge_action_max_age = 2.5;
    double realtime_request_timeout = 7.0;
    double snapshot_timeout = 25.0;

    // The service's address rules; an absent rule answers no.
    std::function<bool(std::string_view url)> is_temporary_chat_url;
    std::function<bool(std::string_view url)> is_restorable_chat_url;
    std::function<std::optional<std::string>(std::string_view raw_title)> detect_project_from_title;
    // The unpacked extension shipped beside the program, if any.
    std::function<std::optional<std::filesystem::path>()> default_local_extension_dir;
};

}  // namespace ludra
