// SPDX-License-Identifier: MIT
// The settings window in the program: the page widget's settings button
// (the screen operation show_settings_panel) opens it, a theme chosen in it
// reaches the page widget at once, and open_settings_dialog() lets other
// parts (the import page's settings route) open it from any thread.
#pragma once

#include "core/dialogs/settings/settings_model.hpp"
#include "core/save/ui_operations.hpp"
#include "core/save/vendor_spec.hpp"

#include <memory>

namespace ludra {

class LocalReceiver;

class SettingsUiOperations : public ForwardingUiOperations {
public:
    SettingsUiOperations(std::shared_ptr<UiOperations> inner, std::weak_ptr<LocalReceiver> receiver)
        : ForwardingUiOperations(*inner), owned_(std::move(inner)), receiver_(std::move(receiver)) {}
    void show_settings_panel() override;

private:
    std::shared_ptr<UiOperations> owned_;
    std::weak_ptr<LocalReceiver> receiver_;
};

// Wraps spec.ui so the settings button opens the window (when a display and
// a widget application are there), and remembers the receiver for
// open_settings_dialog().
void install_settings_window(VendorSpec& spec, const std::shared_ptr<LocalReceiver>& receiver);

// This edition's configuration, with the page widget following the theme.
DialogConfig program_dialog_config(const std::weak_ptr<LocalReceiver>& receiver);

// Opens the settings window on the main thread, after the caller's current
// work (a queued call: it returns at once, from any thread). Does nothing
// without a widget application.
void open_settings_dialog();

}  // namespace ludra
