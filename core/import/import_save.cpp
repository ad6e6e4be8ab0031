// SPDX-License-Identifier: MIT
#include "core/import/import_save.hpp"

#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/import/export_index_p.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/save_orchestration.hpp"
#include "core/titles/titles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Gives the time in the machine's own zone, with fractions of a second cut off. localtime_r fills
// the caller's tm, so conversions on several threads do not share a buffer.
std::string local_time_text(double epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Nobody watches an import: a missing PDF facility is noted in the result.
class PdfNotingUi : public ForwardingUiOperations {
public:
    using ForwardingUiOperations::ForwardingUiOperations;
    // Raises a flag in place of the dialog; save_imported_conversation() reads it once rendering
    // is over.
    void show_pdf_dependency_warning() override { pdf_unavailable = true; }
    bool pdf_unavailable = false;
};

// Null marks a format without a known extension, and planned_output_paths() leaves such a format
// out.
const char* extension_of(const std::string& fmt) {
    if (fmt == "html") return ".html";
    if (fmt == "md") return ".md";
    if (fmt == "txt") return ".txt";
    if (fmt == "pdf") return ".pdf";
    return nullptr;
}

}  // namespace

std::vector<fs::path> planned_output_paths(const std::string& base, const SaveContext& save,
                                           const std::optional<std::string>& project, const SettingsMap& settings) {
    std::vector<fs::path> out;
    auto formats = current_output_set(settings);
    std::sort(formats.begin(), formats.end());
    // Without a folder callback the paths are relative to the working directory.
    fs::path save_dir = save.current_save_dir ? save.current_save_dir() : fs::path(".");
    for (const auto& fmt : formats) {
        const char* ext = extension_of(fmt);
        if (!ext) continue;
        try {
            // The extension is appended to the name as text, so dots in a title survive: "v1.2"
            // becomes "v1.2.md", where replace_extension would give "v1.md". A format whose folder
            // lookup throws is logged and dropped while the others keep their paths.
            out.push_back(output_dir_for(fmt, save_dir, OutputPlacement{false, project, false, false}, settings) /
                          fs::u8path(base + ext));
        } catch (const std::exception& e) {
            log_swallowed_exception("import: no folder for format", {{"fmt", fmt}, {"error", e.what()}});
        }
    }
    return out;
}

// Runs in a fixed order: the early returns come before any settings are loaded, and the ledger
// entry comes after rendering, so an exception from the writer leaves the conversation open for
// another attempt.
ImportSaveResult save_imported_conversation(const SaveContext& save, ImportSaveRequest request) {
    ImportSaveResult result;
    const EditionInfo& edition = *save.edition;
    // 1-3. Title, nothing to save, already saved.
    const std::string raw_title = request.raw_title;
    const std::string title = sanitize_title(raw_title, edition.default_title);
    result.base = title;
    // Returns with both saved and skipped_existing false, which tells an empty conversation from
    // one the ledger already has.
    if (request.messages.empty()) return result;
    if (!request.force && ledger_has(request.ledger, edition.vendor_name, request.conv_id)) {
        result.skipped_existing = true;
        return result;
    }

    // 4-6. The normal save's title, tag and name steps, with no snapshot and
    // the confirmation suppressed.
    SnapshotPayload none;
    // Loaded once and used for naming, planning and rendering, so that all steps work from the
    // same settings.
    const auto settings = SettingsSnapshot::load();
    auto resolution = resolve_title_with_confirm(none, save, settings->map(), raw_title, title, true);
    if (!resolution) return result;  // cannot happen with the confirmation suppressed
    auto body_tags = resolve_body_tags(*save.ui, *settings);
    auto pb = resolve_project_and_basename(none, save, settings->map(), raw_title, resolution->title,
                                           resolution->title_confirm_used_full);
    auto names = apply_tags_to_basename(pb.basename, *resolution, body_tags, settings->map());

    // 7. Planned paths.
    auto planned = planned_output_paths(names.basename, save, pb.project, settings->map());

    // 8. Render and write; a missing PDF facility is only noted.
    PdfNotingUi noting(*save.ui);
    // The UI is swapped in a copy, leaving the caller's context as it was. The copy points at a
    // local object and must not outlive this call.
    SaveContext quiet = save;
    quiet.ui = &noting;
    SaveOutputRequest out;
    TitleResolution shown = *resolution;  // documents show the conversation's own title
    shown.title = document_title_text(raw_title, title);
    // The second run of the tag step is for the heading inside the document; the file name stays
    // the one computed above from the resolved title.
    out.title = apply_tags_to_basename(pb.basename, shown, body_tags, settings->map()).document_title;
    out.url = request.source_url;
    // A timestamp of 0 counts as missing, so the current time is used instead of a date in 1970.
    out.ts = request.timestamp && *request.timestamp != 0 ? local_time_text(*request.timestamp)
                                                          : save.clock->format_local("%Y-%m-%d %H:%M:%S");
    // Only a pointer is handed over; the messages live in the by-value request, which lasts until
    // this function returns.
    out.messages = &request.messages;
    out.tags = body_tags;
    out.basename = names.basename;
    // Has to match the placement in planned_output_paths(), whose paths are recorded when the
    // renderer reports none.
    out.placement = OutputPlacement{false, pb.project, false, false};
    out.settings = settings;
    auto written = render_save_outputs_impl(quiet, out);

    // 9. Ledger.
    std::vector<std::string> paths;
    for (const auto& p : written.empty() ? planned : written) paths.push_back(p.string());
    // The time recorded is that of the import, not of the conversation. This must precede the move
    // of paths into the result.
    ledger_record(request.ledger, edition.vendor_name, request.conv_id, names.basename,
                  save.clock->format_local("%Y-%m-%d %H:%M:%S"), &paths);

    // 10. Result.
    result.saved = true;
    result.base = names.basename;
    result.paths = std::move(paths);
    result.pdf_unavailable = noting.pdf_unavailable;
    return result;
}

// Kinds other than Claude get the same structure with an empty conversations object. emplace()
// keeps the first entry for a repeated id: with text sizes 100 and then 250, the estimate says
// 100.
nlohmann::json estimate_sizes(const ExportZip& zip, ExportKind kind) {
    nlohmann::json conversations = nlohmann::json::object();
    if (kind == ExportKind::claude) {
        for (const auto& c : export_index_for(zip)->conversations()) {
            // The first conversation with an id is the one that loads.
            conversations.emplace(c.conv_id, nlohmann::json{{"text", c.text_bytes}, {"embed", 0}, {"copy", 0}});
        }
    }
    return nlohmann::json{{"conversations", std::move(conversations)}, {"unplaced", 0}};
}

}  // namespace ludra
