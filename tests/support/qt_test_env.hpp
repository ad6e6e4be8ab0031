// SPDX-License-Identifier: MIT
// Dialog tests run inside one QApplication (offscreen unless a display is
// given) created before the first test, and helpers to let its events run.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

namespace ludra::test {

// Processes events for `ms` milliseconds.
void pump_events(int ms);
// Processes events until `pred` holds or `timeout_ms` passes.
bool pump_until(const std::function<bool()>& pred, int timeout_ms);
// A visible top-level widget with this object name, or nullptr.
QWidget* find_top_level(const QString& object_name);

}  // namespace ludra::test
