// SPDX-License-Identifier: MIT
// The notice of a newer version: header, summary in the interface language,
// one button per store that opens its page in the default browser, the
// silence box "Don't notify me about this version again" and Close.
//
// Test seam: the dialog name is "update_notice". An answer "ok" ticks the
// silence box and presses Close; "cancel" presses Close as it is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

class QWidget;

namespace ludra {

// Shows the notice for `manifest` (its "latest_version" a text) and the local
// version `current` ("" shows "?"); returns whether the silence box was
// ticked when it closed. Throws when no window can be shown.
bool show_update_notice_dialog(const nlohmann::json& manifest, const std::string& current, QWidget* parent);

// How store pages are opened; the default browser unless replaced (tests).
using UrlOpener = std::function<bool(const std::string& url)>;
void set_update_url_opener(UrlOpener opener);

// Makes this notice (without a parent window) the one the start-up update
// check shows; without a display it counts as failed to open.
void install_update_notice_ui();

}  // namespace ludra
