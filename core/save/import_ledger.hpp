// SPDX-License-Identifier: MIT
// The ledger of saved conversations (import_index.json): which conversations
// have files in which save folder. Auxiliary: it never stops a save.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ludra {

struct ImportLedger {
    std::filesystem::path path;
    std::string root_key;
    std::shared_ptr<nlohmann::ordered_json> entries;  // ledger key -> entry
    std::shared_ptr<nlohmann::ordered_json> roots;    // the whole "roots" object as read
    std::filesystem::path save_dir;
    // Names (without extension) of the output files in the save folder, only
    // needed for records without paths: walked at the first such question.
    mutable std::optional<std::set<std::string>> present_stems;
};

std::filesystem::path store_path();
std::string root_key(const std::filesystem::path& save_dir);
std::string ledger_key(std::string_view vendor, std::string_view conv_id);

// collect_present_stems: let ledger_has walk the save folder for existing
// output names when it meets a record without paths (false: such records
// count as not saved).
ImportLedger load_ledger(const std::filesystem::path& save_dir, bool collect_present_stems = true);
bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id);
void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths);
void save_ledger(const ImportLedger* ledger);
void record_saved_conversation(const std::filesystem::path& save_dir, std::string_view vendor,
                               std::string_view conv_id, const std::string& base,
                               const std::vector<std::string>* paths);

// Serialises load-change-write sequences inside the process (the normal save
// and the import's request threads). Hold it around load_ledger ... save_ledger.
std::unique_lock<std::recursive_mutex> lock_ledger();

}  // namespace ludra
