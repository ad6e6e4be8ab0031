// SPDX-License-Identifier: MIT
// The realtime capture window: stays open while the user goes on chatting,
// polls the capture every second and shows how many messages it holds and a
// one-line preview of the newest one; ends with Save, Cancel or the close box.
//
// Test seam: the dialog name is "realtime". An answer "ok" presses Save once
// it is enabled (with a text, once the count has reached that number),
// "cancel" presses Cancel, "close" uses the close box.
#pragma once

#include "core/save/ui_operations.hpp"

#include <QString>

#include <optional>

class QFontMetrics;

namespace ludra {

// true: Save; false: Cancel, or the window could not be built; none: the
// close box (the caller keeps the capture's buffer for recovery).
std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options = {});

// The preview of one poll ("You: Hello (awaiting response)"); none when the
// newest text is empty (the previous preview stays).
std::optional<QString> realtime_preview_line(const RealtimeProgress& progress);

// `line` whole when it fits `width` pixels, else its longest beginning that
// fits followed by "…" (found by halving search), else "…" alone.
QString fit_line_to_width(const QString& line, const QFontMetrics& metrics, int width);

}  // namespace ludra
