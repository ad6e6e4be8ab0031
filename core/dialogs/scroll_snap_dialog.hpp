// SPDX-License-Identifier: MIT
// The scroll capture window: while the user scrolls the conversation, it asks
// the extension for the messages on screen every 2.5 seconds, keeps each new
// screen as a batch, shows how many distinct messages it has, and ends with
// Save or Cancel. It does not take the page widget's clicks meanwhile: they
// are dropped once the capture ends.
//
// Test seam: the dialog name is "scroll_snap". An answer "ok" presses Save
// once it is enabled (with a text, once the count has reached that number);
// "cancel" presses Cancel, "close" uses the close box.
#pragma once

#include "core/save/ui_operations.hpp"

#include <functional>
#include <optional>

namespace ludra {

// The batches in arrival order and whether Save was pressed; (none, false)
// when the window could not be built.
ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>& request,
                                         const std::function<std::optional<MessageList>()>& collect,
                                         const ScrollSnapWindowOptions& options = {});

}  // namespace ludra
