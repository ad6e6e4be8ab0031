// SPDX-License-Identifier: MIT
#include "core/save/capture_common_p.hpp"

#include "core/base/logger.hpp"
#include "core/i18n/i18n.hpp"
#include "core/platform/platform.hpp"

#include <chrono>
#include <ctime>

namespace ludra::capture_detail {

// Helpers for starting and stamping a capture: one lets a mode go ahead only if its windows can be
// shown, the other formats the clock's time as UTC text.
bool require_capture_windows(const BridgeContext& b, SaveMode mode) {
    bool available = false;
    try {
        available = b.ui->can_show_capture_windows();
    } catch (...) {
        // An exception leaves available false, so a failed check refuses the capture just as a
        // missing screen does.
        log_swallowed_exception("Whether capture windows can be shown could not be told");
    }
    if (available) return true;
    log_warning("Capture mode needs a screen; nothing is captured", {{"mode", std::string(save_mode_name(mode))}});
    b.ui->show_message(MessageKind::Warning, t("ok.title", "Ludra"), t("capture.no_display"));
    return false;
}

std::string now_iso_utc(const Clock& clock) {
    const std::tm tm = platform::utc_time(std::chrono::system_clock::to_time_t(clock.wall_now()));
    char buf[40];
    // The offset can be literal because tm is already in UTC.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

}  // namespace ludra::capture_detail
