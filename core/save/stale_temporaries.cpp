// SPDX-License-Identifier: MIT
#include "core/save/stale_temporaries.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/save/output_placement.hpp"

#include <set>
#include <string>

namespace ludra {
namespace fs = std::filesystem;

namespace {

// Below a format's folder: temporary, group, code chat, then project.
constexpr int kNestedFolders = 4;

bool is_lower_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Strips ".<hex>" of exactly `digits` digits from the end of `s`.
bool strip_hex_suffix(std::string_view& s, std::size_t digits) {
    // The size test comes first because the subtraction below is unsigned and would wrap on a
    // short name. On any failure `s` is left as it was.
    if (s.size() < digits + 1) return false;
    // For "a.md.0123456789ab" with 12 digits: 17 - 12 - 1 = 4, the dot after "a.md", which is what
    // remains.
    const std::size_t dot = s.size() - digits - 1;
    if (s[dot] != '.' || !is_lower_hex(s.substr(dot + 1))) return false;
    s = s.substr(0, dot);
    return true;
}

// "<something>.pdf.part" with a non-empty something.
bool is_pdf_part(std::string_view s) { return ends_with(s, ".pdf.part") && s.size() > 9; }

}  // namespace

bool is_output_temporary_name(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return false;
    std::string_view rest = name.substr(1);
    // A ".tmp" name is settled in this branch: ".a.pdf.part.0123456789ab.tmp" loses ".tmp", then
    // the hex, and "a.pdf.part" passes.
    if (ends_with(rest, ".tmp")) {
        rest.remove_suffix(4);
        return strip_hex_suffix(rest, 12) && is_pdf_part(rest);
    }
    // Tested before the text form, since a finished PDF needs no hex before ".part"; a hex part in
    // its base simply counts as part of the base.
    if (is_pdf_part(rest)) return true;
    if (!ends_with(rest, ".part")) return false;
    rest.remove_suffix(5);
    if (!strip_hex_suffix(rest, 12)) return false;
    // ".a.md.0123456789ab.part" has become "a.md" here. A bare ".md" fails the size test, so a
    // name needs something before its extension.
    for (std::string_view ext : {".md", ".html", ".txt", ".pdf"})
        if (ends_with(rest, ext) && rest.size() > ext.size()) return true;
    return false;
}

// Works in two passes: first collects the folders, then looks at the direct entries of each one.
// The set drops folders reached twice.
int remove_stale_output_temporaries(const fs::path& save_dir, fs::file_time_type now, std::chrono::seconds min_age) {
    int removed = 0;
    try {
        std::set<fs::path> folders;
        for (const auto& fmt : output_format_order()) {
            const fs::path base = output_dir_for(fmt, save_dir, OutputPlacement{});
            if (base.filename() == fmt) {
                // The format's own folder: everything the program nests below
                // it (temporary, group and code chats, projects), whatever the
                // switches and the language were when it was written.
                std::error_code ec;
                // Added by hand because the iterator yields only what lies below `base`.
                folders.insert(base);
                fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    std::error_code ec2;
                    // Depth counts from 0 at the children of `base`, so depth 3 is the fourth
                    // level: it is collected but not entered.
                    if (it.depth() >= kNestedFolders - 1) it.disable_recursion_pending();
                    // is_directory follows links, hence the separate symlink test. `ec2` keeps one
                    // unreadable entry from ending the walk through `ec`.
                    if (!it->is_symlink(ec2) && it->is_directory(ec2) && it.depth() < kNestedFolders)
                        folders.insert(it->path());
                }
                continue;
            }
            // A folder the user named: only the folders saves go to now.
            for (int flags = 0; flags < 8; ++flags) {
                OutputPlacement placement;
                placement.temporary_chat = (flags & 1) != 0;
                placement.group_chat = (flags & 2) != 0;
                placement.code_chat = (flags & 4) != 0;
                folders.insert(output_dir_for(fmt, save_dir, placement));
            }
        }
        for (const auto& dir : folders) {
            std::error_code ec;
            // A folder that does not exist sets `ec`, and the loop body is skipped.
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!is_output_temporary_name(name)) continue;
                std::error_code ec2;
                if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
                const auto written = it->last_write_time(ec2);
                // A file whose time cannot be read stays, as does a recent one that a running save
                // may still be writing. With the default hour, 59 minutes stays and 61 goes.
                if (ec2 || now - written < min_age) continue;
                // False when the file is already gone or cannot be removed, so the count holds
                // real removals only.
                if (fs::remove(it->path(), ec2)) ++removed;
            }
        }
    } catch (...) {
        log_swallowed_exception("Sweeping stale output temporaries stopped early");
    }
    if (removed > 0) log_info("stale output temporaries removed", {{"count", std::to_string(removed)}});
    return removed;
}

}  // namespace ludra
