// SPDX-License-Identifier: MIT
// One save from end to end: snapshot, title, tags, base name, files, ledger.
#pragma once

#include "core/save/vendor_spec.hpp"
#include "core/titles/title_tags.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

struct TitleResolution {
    std::string title;
    bool title_confirm_used_full = false;
    std::optional<std::string> pending_tags;
    TagPlacement placement;  // position and the two apply-switches
};


std::optional<TitleResolution> resolve_title_with_confirm(const SnapshotPayload& snapshot, const SaveContext& save,
                                                          const SettingsMap& settings, const std::string& raw_title,
                                                          const std::string& title, bool suppress_confirmation);
std::optional<std::string> resolve_body_tags(UiOperations& ui, const SettingsSnapshot& settings);

struct ProjectAndBase {
    std::optional<std::string> project;
    std::string basename;
};
ProjectAndBase resolve_project_and_basename(const SnapshotPayload& snapshot, const SaveContext& save,
                                            const SettingsMap& settings, const std::string& raw_title,
                                            const std::string& title, bool title_confirm_used_full);

struct FinalNames {
    std::string basename;
    std::string document_title;
};
// Tag placement, then (for a hand-confirmed full name) tag removal.
FinalNames apply_tags_to_basename(const std::string& basename, const TitleResolution& resolution,
                                  const std::optional<std::string>& body_tags, const SettingsMap& settings);

// The title shown inside the documents: the name as given, trimmed, with
// control characters removed (tabs and line breaks become spaces); `fallback`
// when nothing is left. File names use the cleaned form instead.
std::string document_title_text(std::string_view title, std::string_view fallback);

std::optional<std::string> extract_conv_id_from_url(const std::string& url, const EditionInfo& edition);

// What a save tells its caller beyond success, filled as the save goes (also
// when it fails on the way): the completion notice's note, whether the
// capture waits on disk for the next start until the files exist, and
// whether any file was written.
struct SaveReport {
    std::string completion_note;
    bool capture_kept_for_recovery = false;
    bool files_written = false;
};

// The whole save; true when it ran to its end.
bool save_once_impl(const BridgeContext& bridge, const SaveContext& save, const CaptureModes& capture, SaveMode mode,
                    const std::shared_ptr<const nlohmann::json>& pushed, SaveReport* report = nullptr);

}  // namespace ludra
