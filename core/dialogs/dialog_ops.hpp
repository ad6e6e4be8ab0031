// SPDX-License-Identifier: MIT
// Puts the real windows into the save road: title confirmation, saving
// indicator, save-pending dialog, completion notice, PDF warning, and the
// keep-on-top and lift operations of the open dialogs. Without a display the
// save road keeps its headless, non-blocking behaviour.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <functional>
#include <memory>

namespace ludra {

class LocalReceiver;

// The save road's screen operations as Qt windows; everything without a
// window of its own here (messages, the edition's guides) goes to `inner`.
class QtUiOperations : public ForwardingUiOperations {
public:
    explicit QtUiOperations(std::shared_ptr<UiOperations> inner)
        : ForwardingUiOperations(*inner), owned_(std::move(inner)) {}
    void show_pdf_dependency_warning() override;
    void show_save_complete_notice(const std::string& note) override;
    TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request) override;
    std::optional<std::string> last_selected_tags_formatted() override;
    void run_with_saving_dialog(const std::function<void()>& work, const std::string& title_key,
                                const std::string& body_key) override;
    std::optional<SavePendingResult> show_save_pending_dialog(const WidgetActionSource& source,
                                                              const std::vector<ReceiverEvent>& first, int limit_ms,
                                                              int min_display_ms) override;
    void lift_all_dialog_roots() override;
    void apply_topmost_to_all(bool topmost) override;
    bool can_show_capture_windows() override { return true; }
    std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options) override;
    ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>& request,
                                             const std::function<std::optional<MessageList>()>& collect,
                                             const ScrollSnapWindowOptions& options) override;

private:
    std::shared_ptr<UiOperations> owned_;
};

// Wraps spec.ui in the Qt windows when a display is available (checked when
// the installer runs); leaves it as it is otherwise. Build the contexts after.
using DialogOpsInstaller = std::function<void(VendorSpec&, const std::shared_ptr<LocalReceiver>&)>;
DialogOpsInstaller make_qt_dialog_ops();

// The same, unconditionally (tests under the offscreen platform).
void install_qt_dialog_ops(VendorSpec& spec, const std::shared_ptr<LocalReceiver>& receiver);

}  // namespace ludra
