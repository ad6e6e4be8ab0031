// SPDX-License-Identifier: MIT
#include "core/save/output_placement.hpp"

#include "core/base/config_values.hpp"
#include "core/base/fs_util.hpp"
#include "core/render/image_embed.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/titles/titles.hpp"
#include "core/base/tool_config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <random>
#include <sstream>

namespace ludra {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Chooses the formats, folders and names of a save's files and writes them.
// render_save_outputs_impl works from one settings snapshot, applies the image policy to the
// messages, writes the text formats and then the PDF. For each format output_dir_for builds the
// folder, and place_exclusively pairs a free name from free_output_path with a write that reports
// when the name was taken meanwhile. An error in a text format ends the save, while a PDF error is
// thrown only if no file was written at all.
fs::path expand_home(const std::string& p) {
    if (!p.empty() && p[0] == '~') return fs::path(user_home_dir().string() + p.substr(1));
    return fs::path(p);
}

std::string log_folder_name() { return (tool_registered() ? tool_id() : std::string("Claude_Ludra")) + "_Log"; }

SettingsMap load_or_empty() { return SettingsSnapshot::load()->map(); }

// A missing key and a value that is not a string both give an empty text, which callers treat as
// not set.
std::string trimmed_text(const J& settings, const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return {};
    return trim(it->get<std::string>());
}

// Unknown words and repeats are dropped: the pieces " PDF", "foo" and "pdf" add just "pdf".
void keep_format_words(const std::vector<std::string>& pieces, std::vector<std::string>& out) {
    for (const auto& p : pieces) {
        auto w = to_lower_ascii(trim(p));
        for (const auto& f : output_format_order())
            if (w == f && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
}

// The order in which the user named the formats does not matter: pdf, md comes out as md, pdf.
std::vector<std::string> in_writing_order(const std::vector<std::string>& set) {
    std::vector<std::string> out;
    for (const auto& f : output_format_order())
        if (std::find(set.begin(), set.end(), f) != set.end()) out.push_back(f);
    return out;
}

std::string seconds3(double s) {
    std::ostringstream ss;
    ss << std::fixed << std::setprecision(3) << s;
    return ss.str();
}

std::string random_token() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream ss;
    // The mask keeps 40 bits, so the token has at most ten hex digits; it is not padded.
    ss << std::hex << (rng() & 0xFFFFFFFFFFull);
    return ss.str();
}

}  // namespace

fs::path current_save_dir(const fs::path& default_save_dir) { return current_save_dir(default_save_dir, load_or_empty()); }

// A non-blank SAVE_DIRECTORY in the environment beats the one in the settings, and either beats
// the default folder. The subfolder switch comes from the settings alone and stays on when it is
// missing or neither a boolean nor a string.
fs::path current_save_dir(const fs::path& default_save_dir, const SettingsMap& settings) {
    bool use_sub = true;
    if (auto it = settings.find("USE_LUDRA_LOG_SUBFOLDER"); it != settings.end()) {
        if (it->is_boolean()) use_sub = it->get<bool>();
        else if (it->is_string()) use_sub = is_truthy_text(it->get<std::string>());
    }
    std::string dir = trimmed_text(settings, "SAVE_DIRECTORY");
    if (auto env = get_env("SAVE_DIRECTORY"); env && !trim(*env).empty()) dir = trim(*env);
    if (!dir.empty()) {
        fs::path base = expand_home(dir);
        return use_sub ? base / log_folder_name() : base;
    }
    // The default folder is taken to end in the log subfolder already, so switching the subfolder
    // off means going up to its parent, while a chosen directory gets the subfolder appended.
    return use_sub ? default_save_dir : default_save_dir.parent_path();
}

std::vector<std::string> current_output_set() { return current_output_set(load_or_empty()); }

// Asks the environment first, then the OUTPUT_FORMAT setting, which may be a list or a
// comma-separated text. The result has no repeats, and html stands in when neither source names a
// known format or reading them throws.
std::vector<std::string> current_output_set(const SettingsMap& settings) {
    try {
        for (const char* var : {"OUTPUT_FORMATS", "OUTPUT_FORMAT"}) {
            auto v = get_env(var);
            if (!v || trim(*v).empty()) continue;
            std::vector<std::string> out;
            keep_format_words(split(*v, ','), out);
            if (!out.empty()) return in_writing_order(out);
            break;  // the first non-empty variable decides; no word in it: the settings
        }
        std::vector<std::string> out;
        auto it = settings.find("OUTPUT_FORMAT");
        if (it != settings.end()) {
            if (it->is_array()) {
                std::vector<std::string> items;
                for (const auto& x : *it)
                    if (x.is_string()) items.push_back(x.get<std::string>());
                keep_format_words(items, out);
            } else if (it->is_string()) {
                keep_format_words(split(it->get<std::string>(), ','), out);
            }
        }
        if (!out.empty()) return in_writing_order(out);
    } catch (...) {
        log_swallowed_exception("The chosen formats could not be read; HTML is written");
    }
    return {"html"};
}

// Here the settings come first and the environment second, the reverse of the save directory and
// the formats. Null settings are allowed and lead straight to the environment.
bool settings_or_env_truthy(const SettingsMap* settings, std::string_view key, bool fallback) {
    std::string k(key);
    if (settings && settings->is_object()) {
        auto it = settings->find(k);
        if (it != settings->end()) {
            if (it->is_boolean()) return it->get<bool>();
            if (it->is_string()) return is_truthy_text(it->get<std::string>());
            // Only 0 and 1 decide among the integers; a 2 falls through to the environment and
            // then to the fallback.
            if (it->is_number_integer()) {
                auto n = it->get<long long>();
                if (n == 0) return false;
                if (n == 1) return true;
            }
        }
    }
    if (auto e = get_env(k)) return is_truthy_text(*e);
    return fallback;
}

fs::path output_dir_for(const std::string& fmt, const fs::path& save_dir, const OutputPlacement& placement) {
    return output_dir_for(fmt, save_dir, placement, load_or_empty());
}

// Builds the folder from the outside in: save folder, format, temporary, group, code, project. The
// kinds of chat are independent, so a chat with two flags set can be nested two levels deep. The
// folder is only named here, not created.
fs::path output_dir_for(const std::string& fmt, const fs::path& save_dir, const OutputPlacement& placement,
                        const SettingsMap& settings) {
    std::string upper = to_upper_ascii(fmt);
    fs::path dir = save_dir;
    std::string own = trimmed_text(settings, (upper + "_SAVE_DIRECTORY").c_str());
    // A directory set for one format, such as MD_SAVE_DIRECTORY, replaces the save folder instead
    // of being placed under it.
    if (!own.empty()) dir = expand_home(own);
    bool use_fmt_sub = true;
    if (auto it = settings.find("USE_" + upper + "_SUBFOLDER"); it != settings.end()) {
        if (it->is_boolean()) use_fmt_sub = it->get<bool>();
        else if (it->is_string()) use_fmt_sub = is_truthy_text(it->get<std::string>());
        else if (it->is_number_integer()) use_fmt_sub = it->get<long long>() != 0;
    }
    if (use_fmt_sub) dir /= fmt;
    if (placement.temporary_chat && use_temporary_chat_subfolder(settings)) dir /= temporary_chat_subfolder_name();
    if (placement.group_chat && use_group_chat_subfolder(settings)) dir /= group_chat_subfolder_name();
    if (placement.code_chat && use_code_chat_subfolder(settings)) dir /= code_chat_subfolder_name();
    // The project folder is off unless the settings or the environment turn it on.
    if (placement.project && !placement.project->empty() &&
        settings_or_env_truthy(&settings, "USE_PROJECT_SUBFOLDER", false)) {
        auto folder = clean_folder_name(*placement.project);
        // A project name with nothing left after cleaning adds no level, and the file goes where
        // it would without a project.
        if (!folder.empty()) dir /= folder;
    }
    return dir;
}

// Only looks for a name and reserves nothing, so another program can take it before the write;
// callers must write in a way that never overwrites. A start number above 999 goes straight to the
// unique suffix.
fs::path free_output_path(const fs::path& dir, const std::string& base, const std::string& ext, int start_number) {
    std::error_code ec;
    for (int n = start_number; n <= 999; ++n) {
        fs::path p = dir / (n == 0 ? base + ext : base + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(p, ec)) return p;
    }
    // Every numbered name is taken: a unique suffix, never an overwrite.
    for (;;) {
        fs::path p = dir / (base + " (" + format_local_time("%Y%m%d%H%M%S") + "-" + random_token() + ")" + ext);
        if (!fs::exists(p, ec)) return p;
    }
}

namespace {

// Places `data` (or, for the PDF, the finished temporary file) under the first
// free name; another file appearing meanwhile moves it on to the next name.
template <class PlaceFn>
fs::path place_exclusively(const fs::path& dir, const std::string& base_in, const std::string& ext, PlaceFn place) {
    // Tags are added after the title was cut: the final name is cut again.
    const std::string base = fit_name_bytes(base_in, kMaxBasenameBytes);
    int start = 0;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // The check and the write are separate steps, so place has the last word: when it returns
        // false the name was taken in between and the search goes on. The attempts are bounded, so
        // a folder where placing keeps failing ends in an exception.
        fs::path target = free_output_path(dir, base, ext, start);
        if (place(target)) return target;
        // Taken between the check and the write: continue after it.
        auto stem = target.stem().string();
        auto open = stem.rfind(" (");
        start = 1;
        if (open != std::string::npos && stem.back() == ')') {
            try {
                // Resumes behind the number just lost: "Trip (4)" gives 5, and a plain "Trip"
                // keeps the 1 set above.
                start = std::stoi(stem.substr(open + 2)) + 1;
            } catch (...) {
                log_swallowed_exception("Ignored failure in place_exclusively");
                // The fourteen-digit time in a unique suffix does not fit an int, so stoi throws;
                // 1000 skips the numbered names and asks for another unique suffix.
                start = 1000;
            }
        }
    }
    throw std::runtime_error("no free file name in " + dir.string());
}

}  // namespace

// The request's messages and the context's edition and render must be set, and ui as well when a
// PDF is chosen; current_save_dir and ensure_dir may be empty.
std::vector<fs::path> render_save_outputs_impl(const SaveContext& save, const SaveOutputRequest& request) {
    std::vector<fs::path> written;
    // One snapshot serves the whole save, so a setting changed meanwhile cannot give its formats
    // different rules.
    const auto settings = request.settings ? request.settings : SettingsSnapshot::load();
    auto formats = current_output_set(settings->map());
    MessageList& messages = *request.messages;
    // Runs before anything is rendered or prefetched, because it changes the shared messages in
    // place and each format has to see the same result.
    try {
        ImageEmbedOptions embed;
        embed.mode = image_embed_mode(*settings);
        apply_image_embed_policy(messages, embed);
    } catch (...) {
        log_swallowed_exception("The image policy could not be applied; images stay as they came");
    }
    const fs::path save_dir = save.current_save_dir ? save.current_save_dir() : fs::path(".");
    // The arguments hold a pointer to the messages, not a copy, so the list must stay alive and
    // unchanged until the last format is rendered.
    RenderArgs args{request.title, request.url, request.ts, &messages, request.tags,
                    request.placement.temporary_chat, settings};
    // Every formula of the save is queued now and typeset once, while the
    // first formats are written; HTML and PDF share the results.
    args.math = std::make_shared<math::MathCache>(&math::shared_math_typesetter());
    args.math->prefetch(messages);
    const std::string msgs = std::to_string(messages.size());
    auto log_timing = [&](const std::string& fmt, double render_s, double write_s) {
        log_info("PL-096 save stage timing", {{"vendor", save.edition->vendor_name},
                                             {"fmt", fmt},
                                             {"render_s", seconds3(render_s)},
                                             {"write_s", seconds3(write_s)},
                                             {"msgs", msgs}});
    };
    using Clock = std::chrono::steady_clock;
    auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

    for (const auto& fmt : formats) {
        // The PDF has its own pass below: it is rendered into a temporary file and its errors are
        // handled differently.
        if (fmt == "pdf") continue;
        const RenderTextOp& renderer = fmt == "md"     ? save.render->render_markdown
                                       : fmt == "html" ? save.render->render_html
                                                       : save.render->render_text;
        // A vendor without a renderer for this format simply gets no such file.
        if (!renderer) continue;
        fs::path dir = output_dir_for(fmt, save_dir, request.placement, settings->map());
        if (save.ensure_dir) save.ensure_dir(dir);
        auto t0 = Clock::now();
        // The text is complete before a file is created, so a failing renderer leaves no
        // half-written output; files of earlier formats stay.
        std::string text = to_native_line_endings(renderer(args));
        auto t1 = Clock::now();
        fs::path path = place_exclusively(dir, request.basename, "." + fmt,
                                          [&](const fs::path& target) { return write_file_exclusive(target, text); });
        auto t2 = Clock::now();
        written.push_back(path);
        log_timing(fmt, secs(t0, t1), secs(t1, t2));
        std::printf("Saved: %s\n", path.string().c_str());
        std::fflush(stdout);
    }

    // Held back until the end, since whether it fails the save depends on the other formats having
    // written something.
    std::string pdf_failure;
    if (std::find(formats.begin(), formats.end(), "pdf") != formats.end()) {
        if (!save.render->have_pdf()) {
            save.ui->show_pdf_dependency_warning();
        } else {
            fs::path tmp;
            try {
                fs::path dir = output_dir_for("pdf", save_dir, request.placement, settings->map());
                if (save.ensure_dir) save.ensure_dir(dir);
                // The unfinished PDF lies in its target folder, so the move to the final name
                // stays on one file system. The token keeps two saves of the same title apart:
                // "Trip" may give ".Trip.3fa9c1.pdf.part".
                tmp = dir / ("." + utf8_prefix(request.basename, 60) + "." + random_token() + ".pdf.part");
                auto t0 = Clock::now();
                save.render->render_pdf(args, tmp);
                auto t1 = Clock::now();
                fs::path path = place_exclusively(dir, request.basename, ".pdf",
                                                  [&](const fs::path& target) { return move_file_exclusive(tmp, target); });
                written.push_back(path);
                // Rendering writes the temporary file itself, so its time includes the writing and
                // the write stage is logged as zero.
                log_timing("pdf", secs(t0, t1), 0.0);
                std::printf("Saved: %s\n", path.string().c_str());
                std::fflush(stdout);
            } catch (const PdfUnavailableError&) {
                // pdf_failure stays empty here: the user has been shown the warning, and a save of
                // only a PDF returns an empty list instead of throwing.
                save.ui->show_pdf_dependency_warning();
            } catch (const std::exception& e) {
                std::printf("[WARN] PDF save failed: %s\n", e.what());
                std::fflush(stdout);
                log_warning("PDF save failed", {{"error", e.what()}});
                pdf_failure = e.what();
            }
            std::error_code ec;
            // Reached after success and after the failures caught above. Removing a file that was
            // already moved or never created is no error, and tmp is empty when the folder step
            // failed.
            if (!tmp.empty()) fs::remove(tmp, ec);
        }
    }
    // A save that wrote nothing failed, whichever format it was.
    if (written.empty() && !pdf_failure.empty()) throw std::runtime_error(pdf_failure);
    return written;
}

}  // namespace ludra
