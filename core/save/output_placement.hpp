// SPDX-License-Identifier: MIT
// Which formats a save writes, into which folders, under which names.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

// Formats in writing order.
inline const std::vector<std::string>& output_format_order() {
    static const std::vector<std::string> order{"md", "html", "txt", "pdf"};
    return order;
}

std::filesystem::path current_save_dir(const std::filesystem::path& default_save_dir);
std::filesystem::path current_save_dir(const std::filesystem::path& default_save_dir, const SettingsMap& settings);
// Chosen formats in writing order (md, html, txt, pdf); never empty.
std::vector<std::string> current_output_set();
std::vector<std::string> current_output_set(const SettingsMap& settings);
bool settings_or_env_truthy(const SettingsMap* settings, std::string_view key, bool fallback);

struct OutputPlacement {
    bool temporary_chat = false;
    std::optional<std::string> project;
    bool group_chat = false;
    bool code_chat = false;
};
std::filesystem::path output_dir_for(const std::string& fmt, const std::filesystem::path& save_dir,
                                     const OutputPlacement& placement);
std::filesystem::path output_dir_for(const std::string& fmt, const std::filesystem::path& save_dir,
                                     const OutputPlacement& placement, const SettingsMap& settings);

// First free name: base.ext, base (1).ext ... base (999).ext, then a unique suffix.
std::filesystem::path free_output_path(const std::filesystem::path& dir, const std::string& base,
                                       const std::string& ext, int start_number = 0);

struct SaveOutputRequest {
    std::string title;  // as shown in the documents
    std::string url;
    std::string ts;
    MessageList* messages = nullptr;  // the image policy changes it in place
    std::optional<std::string> tags;
    std::string basename;
    OutputPlacement placement;
    std::shared_ptr<const SettingsSnapshot> settings;  // null: read when writing
};

// Writes every chosen format; returns the written paths in writing order.
// A failure writing md, html or txt propagates; PDF failures never do.
std::vector<std::filesystem::path> render_save_outputs_impl(const SaveContext& save,
                                                            const SaveOutputRequest& request);

}  // namespace ludra
