// SPDX-License-Identifier: MIT
// Scroll capture: for a conversation the page shows only in parts, the user
// scrolls through it while the program collects the messages on screen, one
// batch per screen, and merges the batches into the conversation.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <cstddef>
#include <vector>

namespace ludra {

// The batches (screens in the order collected) as one conversation. A message
// is known by its role, its text and which repeat of that pair it is inside
// its batch, so the same message seen on two screens is kept once and two
// equal messages on one screen are both kept. A message shared by two batches
// fixes their relative order, whichever way the user scrolled; batches that
// share nothing are placed last collected first (scrolling upward is the
// usual way). Of a message seen several times, the latest copy is kept.
MessageList merge_scroll_snap_batches(const std::vector<MessageList>& batches);

// The number of distinct messages among the batches (the merge's length).
std::size_t count_distinct_batch_messages(const std::vector<MessageList>& batches);

// How long Save waits for the screen the user ended on (seconds).
inline constexpr double kScrollSnapFinalWait = 3.0;

// Mode "scroll_snap": shows the scroll window, then, on Save, asks once more
// for the screen the user ended on (the window collects only every 2.5 s),
// and merges what it gathered into the session's snapshot
// (debug.captureSource "scroll_snap"). A page that leaves that last request
// unanswered gets the collected screens saved, and the completion notice says
// that the last seconds may be missing.
AcquireResult acquire_scroll_snap_snapshot_impl(BridgeSaveSession& session, const BridgeContext& bridge,
                                                const MergeBatchesFn& merge,
                                                const ScrollSnapWindowOptions& window = {});

}  // namespace ludra
