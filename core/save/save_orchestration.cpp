// SPDX-License-Identifier: MIT
#include "core/save/save_orchestration.hpp"

#include "core/bridge/bridge_time.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/save/output_placement.hpp"
#include "core/save/snapshot_acquisition.hpp"
#include "core/save/import_ledger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/titles/titles.hpp"
#include "core/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <regex>
#include <thread>


namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Carries one save from the captured conversation to finished files and a ledger entry.
// save_once_impl drives it: it obtains a snapshot, settles the title, the tags, the project and
// base name, then renders and records. TitleResolution carries the outcome of the title step, a
// typed name or tags from the settings, into the later naming steps, so that step has to come
// first. Slow work runs behind a saving dialog with a replacement ui that holds messages back
// until the work is over. Many optional steps log a failure and go on with a fallback instead of
// ending the save.
std::tm save_time(const SaveContext& save) {
    return platform::local_time(std::chrono::system_clock::to_time_t(save.clock->wall_now()));
}

// The worker may not open windows: the first message it asks for is kept and
// shown on the caller's thread once the worker has ended without a snapshot.
class DeferredMessages : public ForwardingUiOperations {
public:
    using ForwardingUiOperations::ForwardingUiOperations;
    // The strings are captured by value because the call runs later, when the worker's own strings
    // may be gone.
    void show_message(MessageKind kind, const std::string& title, const std::string& message) override {
        record([this, kind, title, message] { inner_.show_message(kind, title, message); });
    }
    void show_bridge_extension_disabled_dialog() override {
        record([this] { inner_.show_bridge_extension_disabled_dialog(); });
    }
    void show_extension_setup_guide_if_needed() override {
        record([this] { inner_.show_extension_setup_guide_if_needed(); });
    }
    // Only a flag is set, so this warning never takes the single message slot. Whoever owns the
    // object reads pdf_warned() and shows the warning itself.
    void show_pdf_dependency_warning() override { pdf_warned_ = true; }

    bool pdf_warned() const { return pdf_warned_; }
    // The call is moved out under the lock and run after the lock is released, so a dialog that
    // stays open does not hold the mutex.
    void replay() {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            call = std::move(recorded_);
        }
        if (!call) return;
        try {
            call();
        } catch (...) {
            log_swallowed_exception("A deferred message could not be shown");
        }
    }

private:
    // The test and the store share one lock, so two threads asking at the same time cannot both
    // fill the slot.
    void record(std::function<void()> call) {
        std::lock_guard lock(mutex_);
        if (!recorded_) recorded_ = std::move(call);
    }
    std::mutex mutex_;
    std::function<void()> recorded_;
    // Atomic because it is set and read without the mutex, possibly on different threads.
    std::atomic<bool> pdf_warned_{false};
};

}  // namespace

// Returns nullopt only when the user declines the prompt, and the caller then ends the save. An
// accepted prompt gives the typed name and no pending tags; without a prompt the given title comes
// back with tags and placement from the settings.
std::optional<TitleResolution> resolve_title_with_confirm(const SnapshotPayload& snapshot, const SaveContext& save,
                                                          const SettingsMap& settings, const std::string& raw_title,
                                                          const std::string& title, bool suppress) {
    TitleResolution r;
    r.title = title;
    // These defaults hold for the whole prompt branch, and also when the tag settings cannot be
    // read: tags at the tail, in the file name only.
    r.placement.tail = true;
    r.placement.apply_to_filename = true;
    r.placement.apply_to_body_title = false;
    if (!suppress && settings_or_env_truthy(&settings, "TITLE_CONFIRM", false)) {
        std::optional<std::string> project;
        // The snapshot's own project wins over one detected in the raw title.
        // resolve_project_and_basename follows the same order; keep the two alike, or the proposed
        // name and the output placement could disagree about the project.
        try {
            if (!trim(snapshot.project).empty()) project = trim(snapshot.project);
            else if (save.edition->detect_project_from_title)
                project = save.edition->detect_project_from_title(raw_title);
        } catch (...) {
            log_swallowed_exception("Project detection failed");
        }
        std::string proposed;
        try {
            proposed = build_basename(title, project, title_options_from_settings(settings), save_time(save));
        } catch (...) {
            log_swallowed_exception("Ignored failure in resolve_title_with_confirm");
            proposed = title;
        }
        TitlePromptRequest req;
        req.proposed_name = proposed;
        req.message_count = static_cast<int>(snapshot.messages.size());
        // The counts only inform the prompt, so a failure leaves the request's defaults and the
        // prompt still appears.
        try {
            auto [captured, total] = count_snapshot_images(snapshot.messages);
            req.captured_images = captured;
            req.total_images = total;
        } catch (...) {
            log_swallowed_exception("Ignored failure in resolve_title_with_confirm");
        }
        TitlePromptResult answer = save.ui->confirm_title_prompt(req);
        if (!answer.accepted) return std::nullopt;
        // Only spaces and tabs at the end are cut: "  Plan \t" becomes "  Plan". A name made of
        // blanks alone is not taken; the cleaned title stays and title_confirm_used_full remains
        // false, so the base name is built the ordinary way.
        std::string name = answer.new_name;
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (!trim(name).empty()) {
            r.title = name;
            r.title_confirm_used_full = true;
        }
        return r;
    }
    try {
        r.placement = tag_placement_from_settings(settings);
        r.pending_tags = build_tag_string(settings);
    } catch (...) {
        log_swallowed_exception("Ignored failure in resolve_title_with_confirm");
    }
    return r;
}

// The tags last chosen in the ui come first; those from the settings step in only when there are
// none and BODY_INCLUDE_TAGS is on. With neither, the result is nullopt.
std::optional<std::string> resolve_body_tags(UiOperations& ui, const SettingsSnapshot& settings) {
    std::optional<std::string> tags;
    try {
        tags = ui.last_selected_tags_formatted();
    } catch (...) {
        log_swallowed_exception("The last chosen tags could not be read");
    }
    // A choice of blanks counts as no choice, which lets the settings' tags be used below.
    if (tags && trim(*tags).empty()) tags.reset();
    bool wanted = false;
    try {
        wanted = settings.env_or_bool("BODY_INCLUDE_TAGS", false);
    } catch (...) {
        log_swallowed_exception("BODY_INCLUDE_TAGS could not be read");
    }
    if (!tags && wanted) tags = build_tag_string(settings.map());
    return tags;
}

ProjectAndBase resolve_project_and_basename(const SnapshotPayload& snapshot, const SaveContext& save,
                                            const SettingsMap& settings, const std::string& raw_title,
                                            const std::string& title, bool confirmed_full) {
    ProjectAndBase out;
    try {
        if (!trim(snapshot.project).empty()) out.project = trim(snapshot.project);
        else if (save.edition->detect_project_from_title) out.project = save.edition->detect_project_from_title(raw_title);
    } catch (...) {
        log_swallowed_exception("Project detection failed");
    }
    // A confirmed name is already complete, so build_basename, which works in the project and the
    // time, is not applied to it again. The project is still resolved above because the output
    // placement needs it.
    if (confirmed_full) {
        try {
            out.basename = basename_from_confirmed_name(title);
        } catch (...) {
            log_swallowed_exception("Ignored failure in resolve_project_and_basename");
            out.basename = utf8_prefix(title, 240);
        }
    } else {
        out.basename = build_basename(title, out.project, title_options_from_settings(settings), save_time(save));
    }
    return out;
}

FinalNames apply_tags_to_basename(const std::string& basename, const TitleResolution& r,
                                  const std::optional<std::string>& body_tags, const SettingsMap& settings) {
    auto placed = place_tags(basename, r.title, r.pending_tags, r.placement);
    FinalNames out{placed.basename, placed.body_title};
    // A typed name may itself contain the tags. The placement is read from the settings again
    // because the one in r still has the prompt branch's defaults. When both switches are on,
    // nothing has to be removed.
    if (r.title_confirm_used_full && body_tags && !body_tags->empty()) {
        TagPlacement placement = tag_placement_from_settings(settings);
        if (!placement.apply_to_filename || !placement.apply_to_body_title) {
            auto confirmed = remove_confirmed_tags(r.title, out.basename, *body_tags, placement);
            out.basename = confirmed.basename;
            // Without a body title from the removal, the document title set by place_tags stays.
            if (confirmed.body_title) out.document_title = *confirmed.body_title;
        }
    }
    return out;
}

std::string document_title_text(std::string_view title, std::string_view fallback) {
    // The byte scan below relies on valid UTF-8, so broken input is repaired first.
    const std::string text = is_valid_utf8(title) ? std::string(title) : sanitize_utf8(title);
    std::string out;
    out.reserve(text.size());
    // Bytes of multi-byte characters are all 0x80 or above, so the first two tests never touch
    // them. "A\tB" followed by byte 0x01 gives "A B".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            // The test on the following byte matters: C2 85 is a control character and is dropped,
            // while C2 A0, the no-break space, is kept.
            continue;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Both bytes must go; a second byte left alone would make the result invalid UTF-8.
            ++i;  // U+0080..U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    out = trim(out);
    return out.empty() ? trim(fallback) : out;
}

// The id is the pattern's first capture group: a pattern such as /c/([a-z0-9]+) turns /c/ab12 into
// ab12. No match, no group, an empty group and an invalid pattern all give nullopt; only the last
// is logged.
std::optional<std::string> extract_conv_id_from_url(const std::string& url, const EditionInfo& edition) {
    try {
        std::smatch m;
        if (std::regex_search(url, m, std::regex(edition.conv_id_regex)) && m.size() > 1 && m[1].length() > 0)
            return m[1].str();
    } catch (...) {
        log_swallowed_exception("The conversation id pattern is not valid");
    }
    return std::nullopt;
}

// False means no snapshot, a declined title prompt or a conversation without messages. True does
// not promise files: report->files_written tells that. `report` may be null.
bool save_once_impl(const BridgeContext& bridge, const SaveContext& save, const CaptureModes& capture, SaveMode mode,
                    const std::shared_ptr<const nlohmann::json>& pushed, SaveReport* report) {
    // Owns the snapshot that the output request points into and the step to run after writing, so
    // it has to live until both are done.
    BridgeSaveSession session;

    // 2. Snapshot.
    bool got = false;
    // Modes other than Save run on this thread with the real ui, so their windows can open
    // directly.
    if (mode != SaveMode::Save) {
        got = acquire_save_prompt_loop_impl(session, bridge, capture, mode, pushed);
    } else {
        DeferredMessages deferred(*bridge.ui);
        // A copy, so only the worker gets the deferring ui; `bridge` keeps the real one for the
        // dialog and the replay.
        BridgeContext worker_bridge = bridge;
        worker_bridge.ui = &deferred;
        bridge.ui->run_with_saving_dialog(
            [&] { got = acquire_save_prompt_loop_impl(session, worker_bridge, capture, mode, pushed); },
            "save_pending.title", "save_pending.body");
        // A failed acquisition says why; a successful one may warn (a partial copy).
        deferred.replay();
    }
    // Filled before the failure return below, so the caller learns of a kept capture even when no
    // snapshot came back.
    if (report) {
        report->completion_note = session.completion_note;
        report->capture_kept_for_recovery = session.capture_kept_for_recovery;
    }
    if (!got || !session.snapshot_payload) return false;
    SnapshotPayload& snap = *session.snapshot_payload;
    log_info("Using bridge snapshot for save", {{"message_count", std::to_string(snap.messages.size())}});

    // 4. Page facts.
    const std::string url = snap.url;
    const std::string raw_title = snap.title.empty() ? save.edition->default_title : snap.title;
    // A boolean in the debug data overrides the snapshot's flag in either direction. The address
    // check can only turn false into true: flag true, debug false and an address that does not
    // match gives false.
    bool temporary = snap.is_temporary_chat;
    if (snap.debug && snap.debug->is_object()) {
        if (auto it = snap.debug->find("isTemporaryChat"); it != snap.debug->end() && it->is_boolean())
            temporary = it->get<bool>();
    }
    if (!temporary && save.edition->is_temporary_chat_url) temporary = save.edition->is_temporary_chat_url(url);
    const std::string lower_url = to_lower_ascii(url);
    const bool group = lower_url.find("/gg/") != std::string::npos;
    const bool code = lower_url.find("/code/") != std::string::npos;

    // 5-9. Title and tags, with the settings as they are now, for the whole save.
    const auto settings = SettingsSnapshot::load();
    const std::string title = sanitize_title(raw_title, save.edition->default_title);
    auto resolution = resolve_title_with_confirm(snap, save, settings->map(), raw_title, title, false);
    if (!resolution) return false;
    auto body_tags = resolve_body_tags(*save.ui, *settings);
    // Ends the save before any file or ledger entry is made.
    if (snap.messages.empty()) {
        save.ui->show_no_messages_notice();
        return false;
    }

    // 10. Display time.
    std::string ts = save.clock->format_local("%Y-%m-%d %H:%M:%S");
    // The conversation's own timestamp replaces the current time unless it is blank.
    if (!trim(snap.timestamp).empty()) ts = readable_timestamp(snap.timestamp);

    // 11. Names.
    auto pb = resolve_project_and_basename(snap, save, settings->map(), raw_title, resolution->title,
                                           resolution->title_confirm_used_full);
    auto names = apply_tags_to_basename(pb.basename, *resolution, body_tags, settings->map());

    // 12. Write.
    SaveOutputRequest request;
    // Documents show the name typed in the confirmation, else the
    // conversation's own title; the file names keep the cleaned form.
    TitleResolution shown = *resolution;
    // This second pass applies the same tag rules to the uncleaned title and only its document
    // title is used; the base name comes from the first pass. If cleaning leaves nothing of the
    // raw title, the cleaned title stands in.
    shown.title = document_title_text(resolution->title_confirm_used_full ? resolution->title : raw_title, title);
    request.title = apply_tags_to_basename(pb.basename, shown, body_tags, settings->map()).document_title;
    request.url = url;
    request.ts = ts;
    request.messages = &snap.messages;
    request.tags = body_tags;
    request.basename = names.basename;
    request.placement = OutputPlacement{temporary, pb.project, group, code};
    request.settings = settings;
    std::vector<fs::path> written;
    auto formats = current_output_set(settings->map());
    bool pdf_warning_possible =
        std::find(formats.begin(), formats.end(), "pdf") != formats.end() && !save.render->have_pdf();
    // With PDF chosen but no renderer, a warning is to be expected, so rendering stays on this
    // thread, where the real ui can show it.
    if (pdf_warning_possible) {
        written = render_save_outputs_impl(save, request);
    } else {
        // The PDF warning may be asked for by a failing renderer: shown on this thread afterwards.
        DeferredMessages deferred(*save.ui);
        SaveContext worker_save = save;
        worker_save.ui = &deferred;
        save.ui->run_with_saving_dialog([&] { written = render_save_outputs_impl(worker_save, request); },
                                        "saving.title", "saving.body");
        if (deferred.pdf_warned()) save.ui->show_pdf_dependency_warning();
    }

    if (report) report->files_written = !written.empty();
    // Runs only once at least one file exists, because the step may give up the copy kept for
    // recovery. If it throws, the files are already written and the save goes on.
    if (!written.empty() && session.after_files_written) {
        try {
            session.after_files_written(written);
        } catch (...) {
            log_swallowed_exception("The step after the files were written failed");
        }
    }

    // 13. Ledger.
    if (!written.empty() && !temporary) {
        if (auto id = extract_conv_id_from_url(url, *save.edition)) {
            try {
                std::vector<std::string> paths;
                for (const auto& p : written) paths.push_back(p.string());
                // Without a save directory callback, the process's current directory is used.
                fs::path dir = save.current_save_dir ? save.current_save_dir() : fs::path(".");
                record_saved_conversation(dir, save.edition->vendor_name, *id, names.basename, &paths);
            } catch (...) {
                log_swallowed_exception("The saved conversation could not be recorded in the ledger");
            }
        }
    }
    return true;
}

}  // namespace ludra
