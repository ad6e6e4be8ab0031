// SPDX-License-Identifier: MIT
// Pieces shared by the realtime and the scroll capture.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <string>

namespace ludra::capture_detail {

// The capture windows stay open while the user works in the browser; without
// a screen neither mode can run. Says so (a non-blocking box, logged) and
// answers false.
bool require_capture_windows(const BridgeContext& bridge, SaveMode mode);

// The clock's now in UTC, ISO-8601 with whole seconds ("2025-03-04T05:12:30+00:00").
std::string now_iso_utc(const Clock& clock);

}  // namespace ludra::capture_detail
