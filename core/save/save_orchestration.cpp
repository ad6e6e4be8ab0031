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

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

void run_on_save_worker(const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker([&] {
#ifndef _WIN32
        pthread_setname_np(pthread_self(), "ludra-save");
#endif
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

SettingsMap settings_or_empty(const VendorSpec* spec = nullptr) {
    try {
        if (spec && spec->settings_store_load) return spec->settings_store_load();
        return load_settings();
    } catch (...) {
        return J::object();
    }
}

void run_saving(const VendorSpec& spec, const std::function<void()>& work, const char* title_key,
                const char* body_key) {
    if (spec.run_with_saving_dialog) spec.run_with_saving_dialog(work, title_key, body_key);
    else run_on_save_worker(work);
}

}  // namespace

std::optional<TitleResolution> resolve_title_with_confirm(const SnapshotPayload& snapshot, const SaveContext& save,
                                                          const std::string& raw_title, const std::string& title,
                                                          bool suppress) {
    TitleResolution r;
    r.title = title;
    r.placement.tail = true;
    r.placement.apply_to_filename = true;
    r.placement.apply_to_body_title = false;
    SettingsMap settings = settings_or_empty();
    if (!suppress && settings_or_env_truthy(&settings, "TITLE_CONFIRM", false)) {
        std::optional<std::string> project;
        try {
            if (!trim(snapshot.project).empty()) project = trim(snapshot.project);
            else if (save.detect_project_from_title) project = save.detect_project_from_title(raw_title);
        } catch (...) {
        }
        std::string proposed;
        try {
            proposed = build_basename(title, project);
        } catch (...) {
            proposed = title;
        }
        TitlePromptRequest req;
        req.proposed_name = proposed;
        req.message_count = static_cast<int>(snapshot.messages.size());
        try {
            auto [captured, total] = count_snapshot_images(snapshot.messages);
            req.captured_images = captured;
            req.total_images = total;
        } catch (...) {
        }
        TitlePromptResult answer;
        if (save.confirm_title_prompt) answer = save.confirm_title_prompt(req);
        else answer = TitlePromptResult{true, proposed};  // no window: the proposal stands
        if (!answer.accepted) return std::nullopt;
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
    }
    return r;
}

std::optional<std::string> resolve_body_tags(const VendorSpec& spec) {
    std::optional<std::string> tags;
    try {
        if (spec.get_last_selected_tags_formatted) tags = spec.get_last_selected_tags_formatted();
    } catch (...) {
    }
    if (tags && trim(*tags).empty()) tags.reset();
    bool wanted = false;
    try {
        if (auto env = get_env("BODY_INCLUDE_TAGS")) wanted = is_truthy_text(*env);
        else if (auto s = setting_bool("BODY_INCLUDE_TAGS")) wanted = *s;
    } catch (...) {
    }
    if (!tags && wanted) tags = build_tag_string(settings_or_empty(&spec));
    return tags;
}

ProjectAndBase resolve_project_and_basename(const SnapshotPayload& snapshot, const SaveContext& save,
                                            const std::string& raw_title, const std::string& title,
                                            bool confirmed_full) {
    ProjectAndBase out;
    try {
        if (!trim(snapshot.project).empty()) out.project = trim(snapshot.project);
        else if (save.detect_project_from_title) out.project = save.detect_project_from_title(raw_title);
    } catch (...) {
    }
    if (confirmed_full) {
        try {
            out.basename = basename_from_confirmed_name(title);
        } catch (...) {
            out.basename = utf8_prefix(title, 240);
        }
    } else {
        out.basename = build_basename(title, out.project);
    }
    return out;
}

FinalNames apply_tags_to_basename(const std::string& basename, const TitleResolution& r,
                                  const std::optional<std::string>& body_tags) {
    auto placed = place_tags(basename, r.title, r.pending_tags, r.placement);
    FinalNames out{placed.basename, placed.body_title};
    if (r.title_confirm_used_full && body_tags && !body_tags->empty()) {
        TagPlacement placement = tag_placement_from_settings(settings_or_empty());
        if (!placement.apply_to_filename || !placement.apply_to_body_title) {
            auto confirmed = remove_confirmed_tags(r.title, out.basename, *body_tags, placement);
            out.basename = confirmed.basename;
            if (confirmed.body_title) out.document_title = *confirmed.body_title;
        }
    }
    return out;
}

std::string document_title_text(std::string_view title, std::string_view fallback) {
    const std::string text = is_valid_utf8(title) ? std::string(title) : sanitize_utf8(title);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // U+0080..U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    out = trim(out);
    return out.empty() ? trim(fallback) : out;
}

std::optional<std::string> extract_conv_id_from_url(const std::string& url, const VendorSpec& spec) {
    try {
        std::smatch m;
        if (std::regex_search(url, m, std::regex(spec.conv_id_regex)) && m.size() > 1 && m[1].length() > 0)
            return m[1].str();
    } catch (...) {
    }
    return std::nullopt;
}

bool save_once_impl(const BridgeContext& bridge, const SaveContext& save, const VendorSpec& spec,
                    const std::string& mode, const std::shared_ptr<const nlohmann::json>& pushed) {
    BridgeSaveSession session;

    // 2. Snapshot.
    bool got = false;
    if (mode == "realtime" || mode == "scroll_snap") {
        got = acquire_save_prompt_loop_impl(session, bridge, spec, mode, pushed);
    } else {
        // The worker may not open windows: record the first box it asks for.
        std::mutex rec_mutex;
        std::function<void()> recorded;
        auto record = [&](std::function<void()> call) {
            std::lock_guard lock(rec_mutex);
            if (!recorded) recorded = std::move(call);
        };
        BridgeContext worker_bridge = bridge;
        worker_bridge.show_ui_messagebox = [&](const std::string& k, const std::string& ti, const std::string& m) {
            record([&bridge, k, ti, m] {
                if (bridge.show_ui_messagebox) bridge.show_ui_messagebox(k, ti, m);
            });
        };
        worker_bridge.show_bridge_extension_disabled_dialog = [&] {
            record([&bridge] {
                if (bridge.show_bridge_extension_disabled_dialog) bridge.show_bridge_extension_disabled_dialog();
            });
        };
        worker_bridge.show_extension_setup_guide_if_needed = [&] {
            record([&bridge] {
                if (bridge.show_extension_setup_guide_if_needed) bridge.show_extension_setup_guide_if_needed();
            });
        };
        run_saving(
            spec, [&] { got = acquire_save_prompt_loop_impl(session, worker_bridge, spec, mode, pushed); },
            "save_pending.title", "save_pending.body");
        // A failed acquisition says why; a successful one may warn (a partial copy).
        if (recorded) {
            try {
                recorded();
            } catch (...) {
            }
        }
    }
    if (!got || !session.snapshot_payload) return false;
    SnapshotPayload& snap = *session.snapshot_payload;
    log_info("Using bridge snapshot for save", {{"message_count", std::to_string(snap.messages.size())}});

    // 4. Page facts.
    const std::string url = snap.url;
    const std::string raw_title = snap.title.empty() ? spec.default_title : snap.title;
    bool temporary = snap.is_temporary_chat;
    if (snap.debug && snap.debug->is_object()) {
        if (auto it = snap.debug->find("isTemporaryChat"); it != snap.debug->end() && it->is_boolean())
            temporary = it->get<bool>();
    }
    if (!temporary && save.is_temporary_chat_url) temporary = save.is_temporary_chat_url(url);
    const std::string lower_url = to_lower_ascii(url);
    const bool group = lower_url.find("/gg/") != std::string::npos;
    const bool code = lower_url.find("/code/") != std::string::npos;

    // 5-9. Title and tags.
    const std::string title = sanitize_title(raw_title, spec.default_title);
    auto resolution = resolve_title_with_confirm(snap, save, raw_title, title, false);
    if (!resolution) return false;
    auto body_tags = resolve_body_tags(spec);
    if (snap.messages.empty()) {
        if (spec.show_no_messages_notice) spec.show_no_messages_notice();
        else if (bridge.show_ui_messagebox)
            bridge.show_ui_messagebox("showinfo", t("ok.title", "Ludra"), t("no_messages_found.body"));
        return false;
    }

    // 10. Display time.
    std::string ts = format_local_time("%Y-%m-%d %H:%M:%S");
    if (!trim(snap.timestamp).empty()) ts = readable_timestamp(snap.timestamp);

    // 11. Names.
    auto pb = resolve_project_and_basename(snap, save, raw_title, resolution->title,
                                           resolution->title_confirm_used_full);
    auto names = apply_tags_to_basename(pb.basename, *resolution, body_tags);

    // 12. Write.
    SaveOutputRequest request;
    // Documents show the name typed in the confirmation, else the
    // conversation's own title; the file names keep the cleaned form.
    TitleResolution shown = *resolution;
    shown.title = document_title_text(resolution->title_confirm_used_full ? resolution->title : raw_title, title);
    request.title = apply_tags_to_basename(pb.basename, shown, body_tags).document_title;
    request.url = url;
    request.ts = ts;
    request.messages = &snap.messages;
    request.tags = body_tags;
    request.basename = names.basename;
    request.placement = OutputPlacement{temporary, pb.project, group, code};
    std::vector<fs::path> written;
    auto formats = current_output_set();
    bool pdf_warning_possible =
        std::find(formats.begin(), formats.end(), "pdf") != formats.end() && !save.have_pdf;
    if (pdf_warning_possible) {
        written = render_save_outputs_impl(save, spec, request);
    } else {
        // The PDF warning may be asked for by a failing renderer: replay it on this thread.
        bool pdf_warned = false;
        SaveContext worker_save = save;
        worker_save.show_pdf_dependency_warning = [&] { pdf_warned = true; };
        run_saving(spec, [&] { written = render_save_outputs_impl(worker_save, spec, request); }, "saving.title",
                   "saving.body");
        if (pdf_warned && save.show_pdf_dependency_warning) save.show_pdf_dependency_warning();
    }

    // 13. Ledger.
    if (!written.empty() && !temporary) {
        if (auto id = extract_conv_id_from_url(url, spec)) {
            try {
                std::vector<std::string> paths;
                for (const auto& p : written) paths.push_back(p.string());
                fs::path dir = save.current_save_dir ? save.current_save_dir() : fs::path(".");
                record_saved_conversation(dir, spec.vendor_name, *id, names.basename, &paths);
            } catch (...) {
            }
        }
    }
    return true;
}

}  // namespace ludra
