// SPDX-License-Identifier: MIT
// Saving imported conversations without anyone watching, through the steps
// of the normal save, and the size estimate shown before an import.
#pragma once

#include "core/import/export_zip.hpp"
#include "core/model/message_model.hpp"
#include "core/save/import_ledger.hpp"
#include "core/save/vendor_spec.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

struct ImportSaveResult {
    bool saved = false;
    bool skipped_existing = false;  // the ledger says it is saved already
    std::string base;  // file base name, or the cleaned title when nothing was saved
    std::vector<std::string> paths;  // files written, or the planned paths when none were reported
    bool pdf_unavailable = false;
};

struct ImportSaveRequest {
    MessageList messages;
    std::string raw_title;
    std::string source_url;
    std::string conv_id;
    std::optional<double> timestamp;  // the export's update time, seconds since the epoch
    ImportLedger* ledger = nullptr;
    bool force = false;  // save again even when the ledger has it
};

// No dialog is shown whatever the settings say; a failure while writing
// propagates (and nothing is recorded).
ImportSaveResult save_imported_conversation(const SaveContext& save, ImportSaveRequest request);

// Where each chosen format would go, in sorted format order, before any
// " (n)" numbering.
std::vector<std::filesystem::path> planned_output_paths(const std::string& base, const SaveContext& save,
                                                        const std::optional<std::string>& project,
                                                        const SettingsMap& settings);

// {"conversations": {id: {"text", "embed", "copy"}}, "unplaced": bytes}
// (a Claude export holds no file contents: only text counts).
nlohmann::json estimate_sizes(const ExportZip& zip, ExportKind kind);

}  // namespace ludra
