// SPDX-License-Identifier: MIT
// The settings window's model, free of widgets: what the user changed
// (staged), what the environment held when the window opened, the working
// copies of the tags and the output details, and the rules that decide what
// Apply and Close writes and whether the close box has to ask.
//
// Staging is the only way a section changes a value: the value is recorded
// and, for most keys, written into the environment at once so that the
// running program sees it; the settings file changes only on Apply.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace ludra {

using SettingsMap = nlohmann::ordered_json;

// The edition's choices for the window.
struct DialogConfig {
    bool include_project_subfolder = true;
    bool include_group_chat_subfolder = false;
    bool include_code_chat_subfolder = true;
    bool tag_apply_to_body_title_default = true;
    bool include_project_title = true;
    // true: OUTPUT_FORMAT is staged as a list; false: as "html,md" text.
    bool stage_format_as_list = false;
    // PDF support: its presence, and an installer where the platform has one
    // (none on Linux: the section names the packages instead).
    std::function<bool()> has_pdf_support_fn;
    std::function<bool()> install_pdf_support_fn;
    // "Check unsaved logs": the on-demand recovery; empty disables the button.
    std::function<void(QWidget* parent)> check_unsaved_logs_fn;
    // Unsaved crash buffers waiting for recovery; none when they cannot be counted.
    std::function<std::optional<int>()> unsaved_log_count_fn;
    // The program's version as shown in the notifications section.
    std::function<std::optional<std::string>()> local_version_fn;
    // Told of a theme change at once (the page widget follows the theme).
    std::function<void(const std::string& theme)> on_theme_changed;
};

// This edition's configuration: project and code-chat switches, the PDF
// presence test, the recovery installed at start-up, VERSION.txt.
DialogConfig claude_dialog_config();

// --- value readers shared by the sections ------------------------------------------------
// A flag is itself; an integer is true only when 1; a text only when "1" or "true".
bool str_bool(const SettingsMap& value);
// Normalisers used to compare states.
bool norm_flag(const SettingsMap& value);
std::string norm_text(const SettingsMap& value);
// Texts split at blanks and commas, or list items: those among html, txt, md,
// pdf, in that order, once each.
std::vector<std::string> norm_output_formats(const SettingsMap& value);
// A text split at line breaks and commas, or list items; trimmed, empty ones dropped.
std::vector<std::string> norm_text_list(const SettingsMap& value);
// Nothing or blank: nothing; otherwise the text unchanged.
std::optional<std::string> norm_tag_pattern(const SettingsMap& value);

// The environment form of a staged value: flags "1"/"0", lists comma-joined.
std::string env_text_of(const SettingsMap& value);

// The environment variables Cancel restores.
std::vector<std::string> restored_env_names(const DialogConfig& config);

inline constexpr std::size_t kMaxTags = 50;
inline constexpr const char* kTitlePartNames[] = {"date", "time", "project", "title"};

// The working copy of the tag settings (written on Apply when dirty).
struct TagDraft {
    std::vector<std::string> list;
    std::vector<std::string> enabled;
    std::string pattern;
    std::string position = "tail";
    std::optional<bool> apply_to_filename;
    std::optional<bool> apply_to_body_title;
    std::vector<std::string> selection_order;  // title parts and tags, one order
    bool dirty = false;
};
TagDraft tag_draft_from_settings(const SettingsMap& stored, const std::vector<std::string>& title_parts);

// The date or time format put together from its ticked parts.
struct FormatParts {
    std::vector<std::string> order;  // tokens "%Y", "%m", "%d" (or "%H", "%M", "%S") in order
    std::string separator;
};
// Order and separator read from a stored format (a 12-hour %I counts as the hour).
FormatParts parse_format_parts(std::string_view format, bool time);
// Ticked parts joined with the separator; the default when none is ticked.
std::string build_format(const FormatParts& parts, bool time);

// The name the preview shows: the real base-name grammar, with the tags placed
// as they would be in the file name.
struct PreviewInput {
    std::vector<std::string> ticked_parts;  // in selection order
    std::string separator;
    std::string date_format, time_format;
    std::string title_sample, project_sample;
    std::vector<std::string> tags;  // ticked tags in selection order
    std::string pattern;
    bool tail = true;
    bool tags_shown = true;  // filename or body-heading option on
};
std::string build_title_preview(const PreviewInput& in, const std::tm& now);

class SettingsModel {
public:
    SettingsModel(DialogConfig config, SettingsMap persisted);

    const DialogConfig& config() const { return config_; }
    const SettingsMap& persisted() const { return persisted_; }

    // Step 2 of opening: every variable of the restore list set from the
    // stored value (or its current text), recorded for Cancel.
    void align_environment();
    // Cancel: the variables and the language override as they were.
    void restore_environment() const;
    const std::map<std::string, std::optional<std::string>>& env_snapshot() const { return env_snapshot_; }

    void stage(const std::string& key, SettingsMap value, bool update_env = true, bool convert_format_list = false);
    void unstage(const std::string& key);
    const SettingsMap& staged() const { return staged_; }
    std::optional<SettingsMap> staged_value(const std::string& key) const;
    bool dirty() const { return dirty_; }
    // Building is over: forget what the builders staged.
    void forget_building();

    // What the widgets hold (kept up to date by the sections).
    std::string lang_val = "ja";
    std::optional<std::string> save_directory;              // the save-folder field, when shown
    std::optional<std::array<bool, 4>> formats;             // html, txt, md, pdf
    std::vector<std::pair<std::string, bool>> bool_vars;    // switches, in order
    std::vector<std::pair<std::string, std::string>> text_vars;
    SettingsMap pdf_settings = SettingsMap::object();       // output details
    TagDraft tag_draft;

    // The values Apply and Close writes over the freshly read settings.
    SettingsMap collect_values_to_write() const;
    SettingsMap collect_current_state() const;
    SettingsMap collect_baseline(const std::vector<std::string>& keys) const;
    void take_close_baseline();
    bool has_unsaved_changes() const;

    void set_bool_var(const std::string& key, bool on);
    std::optional<bool> bool_var(const std::string& key) const;

private:
    DialogConfig config_;
    SettingsMap persisted_;
    SettingsMap staged_ = SettingsMap::object();
    std::map<std::string, std::optional<std::string>> env_snapshot_;
    bool dirty_ = false;
    SettingsMap close_baseline_ = SettingsMap::object();
};

// The output-details map filled from the stored settings (texts, the style
// lower-cased, landscape "1"/"0").
SettingsMap pdf_settings_from(const SettingsMap& stored);

}  // namespace ludra
