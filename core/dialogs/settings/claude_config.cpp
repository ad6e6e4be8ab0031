// SPDX-License-Identifier: MIT
// This edition's settings window: the project and code-chat switches, the
// PDF presence test, the recovery installed at start-up, VERSION.txt.
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/dialogs/settings/settings_model.hpp"
#include "core/recovery/startup_recovery.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/update/update_check.hpp"
#include "core/base/tool_config.hpp"

namespace ludra {
namespace {

// VERSION.txt beside the program, what the update check compares; none
// (shown as "-") when it is missing, which local_version logs as an error.
std::optional<std::string> program_version() {
    std::string v = local_version();
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

DialogConfig claude_dialog_config() {
    DialogConfig c;
    c.include_project_subfolder = true;
    c.include_group_chat_subfolder = false;
    c.include_code_chat_subfolder = true;
    c.tag_apply_to_body_title_default = true;
    c.include_project_title = true;
    c.stage_format_as_list = false;
    c.has_pdf_support_fn = [] { return has_pdf_support(); };
    // No installer on Linux: the section names the Debian packages instead.
    if (installed_recovery_callbacks().save_fn)
        c.check_unsaved_logs_fn = [](QWidget* parent) { check_unsaved_logs_now(parent); };
    c.unsaved_log_count_fn = []() -> std::optional<int> {
        auto manager = make_recovery_manager("Claude");
        if (!manager) return std::nullopt;
        return static_cast<int>(manager->scan_orphans().size());
    };
    c.local_version_fn = program_version;
    return c;
}

}  // namespace ludra
