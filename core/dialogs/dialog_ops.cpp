// SPDX-License-Identifier: MIT
#include "core/dialogs/dialog_ops.hpp"

#include "core/base/logger.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/dialogs/realtime_dialog.hpp"
#include "core/dialogs/save_notices.hpp"
#include "core/dialogs/save_progress.hpp"
#include "core/dialogs/scroll_snap_dialog.hpp"
#include "core/dialogs/title_confirm_dialog.hpp"
#include "core/platform/platform.hpp"
#include "core/save/widget_loop.hpp"
#include "core/ui_helpers/dialog_poll.hpp"
#include "core/ui_helpers/dialog_registry.hpp"
#include "core/ui_helpers/theme.hpp"

namespace ludra {

// Routes the save road's screen operations to the Qt dialog functions, packing loose arguments
// into option structs where a dialog takes them. The leading :: matters: without it a call would
// find the member of the same name instead of the free function. Installing wraps the operations
// already in spec.ui and registers a poll context, through which open dialogs fetch widget clicks
// and toggle the topmost state.
void QtUiOperations::show_pdf_dependency_warning() { ::ludra::show_pdf_dependency_warning(); }

void QtUiOperations::show_save_complete_notice(const std::string& note) {
    SaveNoticeOptions options;
    options.note = note;
    ::ludra::show_save_complete_notice(options);
}

TitlePromptResult QtUiOperations::confirm_title_prompt(const TitlePromptRequest& request) {
    return ::ludra::confirm_title_prompt(request);
}

std::optional<std::string> QtUiOperations::last_selected_tags_formatted() {
    return get_last_selected_tags_formatted();
}

void QtUiOperations::run_with_saving_dialog(const std::function<void()>& work, const std::string& title_key,
                                            const std::string& body_key) {
    SavingDialogOptions o;
    o.title_key = title_key;
    o.body_key = body_key;
    ::ludra::run_with_saving_dialog(work, o);
}

std::optional<SavePendingResult> QtUiOperations::show_save_pending_dialog(const WidgetActionSource& source,
                                                                          const std::vector<ReceiverEvent>& first,
                                                                          int limit_ms, int min_display_ms) {
    // The 250 is fixed here; callers choose only the limit and the minimum display time.
    return ::ludra::show_save_pending_dialog(source, first, limit_ms, 250, min_display_ms);
}

void QtUiOperations::lift_all_dialog_roots() { ::ludra::lift_all_dialog_roots(); }

void QtUiOperations::apply_topmost_to_all(bool topmost) { ::ludra::apply_topmost_to_all(topmost); }

std::optional<bool> QtUiOperations::show_realtime_dialog(const RealtimePoll& poll,
                                                         const RealtimeWindowOptions& options) {
    return ::ludra::show_realtime_dialog(poll, options);
}

ScrollSnapAnswer QtUiOperations::show_scroll_snap_dialog(const std::function<void()>& request,
                                                         const std::function<std::optional<MessageList>()>& collect,
                                                         const ScrollSnapWindowOptions& options) {
    return ::ludra::show_scroll_snap_dialog(request, collect, options);
}

void install_qt_dialog_ops(VendorSpec& spec, const std::shared_ptr<LocalReceiver>& receiver) {
    install_theme_switch_hook();
    // The wrapper dereferences the current operations in its constructor, so spec.ui must not be
    // null here. It also holds them, which keeps them alive for forwarded calls. Each further
    // install would add another layer around the last one.
    spec.ui = std::make_shared<QtUiOperations>(spec.ui);

    // Open dialogs drain the page widget's clicks; the pin toggle is the main
    // loop's own handler. Weak references: the receiver stops with the loop.
    std::weak_ptr<LocalReceiver> weak = receiver;
    // The toggle callback keeps this raw pointer, so spec must stay alive at the same address for
    // as long as the context can be used.
    VendorSpec* spec_ptr = &spec;
    WidgetPollContext ctx;
    ctx.drain = [weak] {
        // The lock keeps the receiver alive for the length of the drain. Once it is gone, dialogs
        // simply see an empty list.
        auto r = weak.lock();
        return r ? r->drain_widget_actions() : std::vector<ReceiverEvent>{};
    };
    ctx.toggle_topmost = [weak, spec_ptr] {
        // A temporary MainLoop is built for each toggle, so nothing stored in that object carries
        // over to the next one.
        MainLoopDeps deps;
        deps.receiver = weak.lock();
        deps.spec = spec_ptr;
        MainLoop(deps).handle_widget_toggle_topmost();
    };
    set_widget_poll_context(std::move(ctx));
}

DialogOpsInstaller make_qt_dialog_ops() {
    return [](VendorSpec& spec, const std::shared_ptr<LocalReceiver>& receiver) {
        // Returning here leaves both spec.ui and the poll context untouched.
        if (!platform::has_display()) {
            log_info("No display: the save road runs without windows");
            return;
        }
        install_qt_dialog_ops(spec, receiver);
    };
}

}  // namespace ludra
