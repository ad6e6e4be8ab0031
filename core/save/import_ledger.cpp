// SPDX-License-Identifier: MIT
#include "core/save/import_ledger.hpp"

#include "core/base/fs_util.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>

#include <random>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Keeps a JSON index of the conversations saved into each save folder. Loading reads the whole
// index, copies out the entries of one folder under its normalised key and merges in a legacy
// index found in that folder. Queries and records work on this copy in memory; saving puts it back
// under the folder's key and rewrites the whole file. A load, change and save therefore belong
// under one hold of the process-wide mutex, which is recursive because loading and saving lock it
// again. Read and write failures are logged and swallowed.
std::unique_lock<std::recursive_mutex> lock_ledger() {
    static std::recursive_mutex m;
    return std::unique_lock<std::recursive_mutex>(m);
}

// Without a usable data folder the index goes to the system's temporary folder, so a save can
// still go on.
fs::path store_path() {
    try {
        return data_dir() / "import_index.json";
    } catch (...) {
        log_swallowed_exception("Ignored failure in store_path");
        return fs::temp_directory_path() / "import_index.json";
    }
}

// Different spellings of one folder must give one key: on Windows "C:\Chats\" and "c:/chats" both
// end as "c:/chats". weakly_canonical also accepts a folder that does not exist yet. Changing a
// step here orphans the entries already stored under the old keys.
std::string root_key(const fs::path& save_dir) {
    std::string text;
    std::error_code ec;
    auto resolved = fs::weakly_canonical(fs::absolute(save_dir, ec), ec);
    text = ec ? save_dir.string() : resolved.string();
    text = replace_all(text, "\\", "/");
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return to_lower_ascii(text);
}

// Only the vendor is lower-cased; the id keeps its case, so " Abc " and "X1" give "abc:X1".
std::string ledger_key(std::string_view vendor, std::string_view conv_id) {
    return to_lower_ascii(trim(vendor)) + ":" + trim(conv_id);
}

namespace {
bool has_output_ext(const fs::path& p) {
    auto ext = to_lower_ascii(p.extension().string());
    return ext == ".md" || ext == ".pdf" || ext == ".txt" || ext == ".html";
}

void write_ledger_file(const fs::path& path, const J& roots) {
    J top = J::object();
    top["version"] = 2;
    top["roots"] = roots;
    fs::create_directories(path.parent_path());
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The random number gives each write a temporary name of its own, in the index's folder, so a
    // rename onto the index stays within one file system.
    fs::path tmp = path.parent_path() / ("import_index." + std::to_string(rng()) + ".tmp");
    // The replace handler writes a substitute character for invalid UTF-8, where the default
    // handler would throw and lose the whole write.
    write_file_atomic(path, top.dump(1, ' ', false, nlohmann::detail::error_handler_t::replace), tmp,
                      FileAccess::Private);
}
}  // namespace

ImportLedger load_ledger(const fs::path& save_dir, bool collect_present_stems) {
    auto lock = lock_ledger();
    ImportLedger ledger;
    ledger.path = store_path();
    ledger.root_key = root_key(save_dir);
    ledger.roots = std::make_shared<J>(J::object());
    ledger.entries = std::make_shared<J>(J::object());
    try {
        // A missing, unreadable or malformed index counts as an empty one.
        if (auto text = read_file(ledger.path)) {
            auto top = J::parse(*text);
            if (top.is_object() && top.contains("roots") && top["roots"].is_object()) *ledger.roots = top["roots"];
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in load_ledger");
    }
    // This is a copy: changes to the entries reach roots only when save_ledger puts them back.
    if (auto it = ledger.roots->find(ledger.root_key); it != ledger.roots->end() && it->is_object())
        *ledger.entries = *it;

    // One-time take-over of a save folder's own legacy index.
    try {
        fs::path legacy = save_dir / ".ludra_import_index.json";
        if (auto text = read_file(legacy)) {
            J parsed = J::parse(*text);  // throws: the file stays in place
            J taken = J::object();
            if (parsed.is_object() && parsed.contains("entries") && parsed["entries"].is_object())
                taken = parsed["entries"];
            std::error_code ec;
            fs::remove(legacy, ec);
            if (!taken.empty()) {
                // Where both indexes know a conversation, the central entry overwrites the legacy
                // one.
                for (auto it = ledger.entries->begin(); it != ledger.entries->end(); ++it) taken[it.key()] = it.value();
                *ledger.entries = taken;
                (*ledger.roots)[ledger.root_key] = *ledger.entries;
                try {
                    write_ledger_file(ledger.path, *ledger.roots);
                } catch (...) {
                    log_swallowed_exception("Ignored failure in load_ledger");
                }
            }
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in load_ledger");
    }

    ledger.save_dir = save_dir;
    // An engaged but empty set looks to ledger_has like a walk already done, so the folder is not
    // scanned.
    if (!collect_present_stems) ledger.present_stems.emplace();
    return ledger;
}

namespace {

std::set<std::string> output_stems_under(const fs::path& save_dir) {
    std::set<std::string> stems;
    try {
        std::error_code ec;
        // The error_code forms make a failing walk end the loop; the stems found so far still
        // count.
        for (auto it = fs::recursive_directory_iterator(save_dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ec2;
            if (!it->is_regular_file(ec2) || ec2) continue;
            if (has_output_ext(it->path())) stems.insert(it->path().stem().string());
        }
    } catch (...) {
        log_swallowed_exception("Ignored failure in load_ledger");
    }
    return stems;
}

}  // namespace

// A record with paths is judged by them alone: one existing file is enough, and when all are gone
// the answer is no, without a look at the base name. Only records without paths are matched by
// file name.
bool ledger_has(const ImportLedger* ledger, std::string_view vendor, std::string_view conv_id) {
    if (!ledger || trim(conv_id).empty() || !ledger->entries) return false;
    auto it = ledger->entries->find(ledger_key(vendor, conv_id));
    if (it == ledger->entries->end() || !it->is_object()) return false;
    auto paths = it->find("paths");
    if (paths != it->end() && paths->is_array() && !paths->empty()) {
        std::error_code ec;
        for (const auto& p : *paths)
            if (p.is_string() && fs::exists(fs::path(p.get<std::string>()), ec)) return true;
        return false;
    }
    auto base = it->find("base");
    if (base == it->end() || !base->is_string()) return false;
    auto b = trim(base->get<std::string>());
    if (b.empty()) return false;
    // The walk runs once per loaded ledger, and files written after it are not noticed.
    if (!ledger->present_stems) ledger->present_stems = output_stems_under(ledger->save_dir);
    return ledger->present_stems->count(b) > 0;
}

// Replaces base and time but adds to the known paths: stored a.md with a.md and b.md given leaves
// a.md, b.md. Null paths keep the old list. Nothing reaches the disk before save_ledger.
void ledger_record(ImportLedger* ledger, std::string_view vendor, std::string_view conv_id, const std::string& base,
                   const std::string& saved_at, const std::vector<std::string>* paths) {
    if (!ledger || trim(conv_id).empty() || !ledger->entries) return;
    auto key = ledger_key(vendor, conv_id);
    J list = J::array();
    if (auto it = ledger->entries->find(key); it != ledger->entries->end() && it->is_object()) {
        if (auto p = it->find("paths"); p != it->end() && p->is_array())
            for (const auto& x : *p) list.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    }
    if (paths)
        for (const auto& p : *paths)
            if (std::find(list.begin(), list.end(), J(p)) == list.end()) list.push_back(p);
    J entry = J::object();
    entry["base"] = base;
    entry["saved_at"] = saved_at;
    entry["paths"] = list;
    (*ledger->entries)[key] = entry;
}

void save_ledger(const ImportLedger* ledger) {
    if (!ledger || !ledger->roots || !ledger->entries) return;
    try {
        // The other folders are written back as they were at load time, so a caller that changes
        // records must hold the lock since before load_ledger.
        auto lock = lock_ledger();
        (*ledger->roots)[ledger->root_key] = *ledger->entries;
        write_ledger_file(ledger->path, *ledger->roots);
    } catch (...) {
        log_swallowed_exception("Ignored failure in save_ledger");
    }
}

void record_saved_conversation(const fs::path& save_dir, std::string_view vendor, std::string_view conv_id,
                               const std::string& base, const std::vector<std::string>* paths) {
    if (trim(conv_id).empty()) return;
    auto lock = lock_ledger();
    // Re-read the file under the lock so a concurrent writer's records survive.
    ImportLedger ledger = load_ledger(save_dir, false);
    ledger_record(&ledger, vendor, conv_id, base, format_local_time("%Y-%m-%d %H:%M:%S"), paths);
    save_ledger(&ledger);
}

}  // namespace ludra
