// SPDX-License-Identifier: MIT
// Everything the save road asks of the user's screen, as one interface. The
// base class is the headless behaviour: messages go to the console and the
// log, questions take their default answer, waits run without a window. The
// edition and the dialogs layer derive from it.
#pragma once

#include "core/bridge/extension_bridge.hpp"
#include "core/titles/title_prompt.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ludra {

enum class MessageKind { Info, Warning, Error };

// What the realtime capture window shows after one poll: the number of
// messages captured so far, and the newest one's role and text (an empty text
// leaves the preview as it was).
struct RealtimeProgress {
    int count = 0;
    std::string tail_role;
    std::string tail_text;
};
using RealtimePoll = std::function<RealtimeProgress()>;
struct RealtimeWindowOptions {
    bool crash_buffer_enabled = false;  // off: the window says a crash would lose the capture
    int first_poll_ms = 500;
    int poll_ms = 1000;
};

// The scroll capture window's answer: the screens collected, in arrival
// order, and whether the user pressed Save.
struct ScrollSnapAnswer {
    std::vector<MessageList> batches;
    bool ok = false;
};
struct ScrollSnapWindowOptions {
    int first_request_ms = 300;
    int first_collect_ms = 2800;
    int collect_ms = 2500;
};

class UiOperations {
public:
    virtual ~UiOperations() = default;

    // A message box (never blocks without a display).
    virtual void show_message(MessageKind kind, const std::string& title, const std::string& message);
    virtual void show_settings_panel() {}
    virtual void show_pdf_dependency_warning();
    // The notice that the save is done; `note` (may be empty) is added to it.
    // Headless, only a note is told (console and log).
    virtual void show_save_complete_notice(const std::string& note);
    virtual void show_no_messages_notice();
    virtual void show_bridge_extension_disabled_dialog() {}
    virtual void show_extension_setup_guide_if_needed() {}

    // The title confirmation; headless, the proposal stands.
    virtual TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request) {
        return TitlePromptResult{true, request.proposed_name};
    }
    // The tags chosen in the last confirmation, formatted; none without one.
    virtual std::optional<std::string> last_selected_tags_formatted() { return std::nullopt; }

    // Runs `work` on the save worker (behind the saving indicator when there
    // is a screen) and returns when it has ended; rethrows its failure.
    virtual void run_with_saving_dialog(const std::function<void()>& work, const std::string& title_key,
                                        const std::string& body_key);
    // Waits for the snapshot a "widget_save_pending" announced; none when
    // there is no window, and the caller waits headless.
    virtual std::optional<SavePendingResult> show_save_pending_dialog(const WidgetActionSource& source,
                                                                      const std::vector<ReceiverEvent>& first,
                                                                      int limit_ms, int min_display_ms) {
        return std::nullopt;
    }
    virtual void lift_all_dialog_roots() {}
    virtual void apply_topmost_to_all(bool topmost) {}

    // The capture windows stay open while the user works in the browser;
    // without a screen there are none, and the capture modes cannot be used.
    virtual bool can_show_capture_windows() { return false; }
    // Polls `poll` until the user ends the window: true for Save, false for
    // Cancel (or a window that could not be built), none for the close box.
    virtual std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options) {
        return false;
    }
    // Asks for the messages on screen (`request`) and gathers the answers
    // (`collect`: the oldest screen not returned before, or none; called until
    // it gives none).
    virtual ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>& request,
                                                     const std::function<std::optional<MessageList>()>& collect,
                                                     const ScrollSnapWindowOptions& options) {
        return {};
    }
};

// Forwards every operation to another object (the base of decorators).
class ForwardingUiOperations : public UiOperations {
public:
    explicit ForwardingUiOperations(UiOperations& inner) : inner_(inner) {}
    void show_message(MessageKind kind, const std::string& title, const std::string& message) override {
        inner_.show_message(kind, title, message);
    }
    void show_settings_panel() override { inner_.show_settings_panel(); }
    void show_pdf_dependency_warning() override { inner_.show_pdf_dependency_warning(); }
    void show_save_complete_notice(const std::string& note) override { inner_.show_save_complete_notice(note); }
    void show_no_messages_notice() override { inner_.show_no_messages_notice(); }
    void show_bridge_extension_disabled_dialog() override { inner_.show_bridge_extension_disabled_dialog(); }
    void show_extension_setup_guide_if_needed() override { inner_.show_extension_setup_guide_if_needed(); }
    TitlePromptResult confirm_title_prompt(const TitlePromptRequest& request) override {
        return inner_.confirm_title_prompt(request);
    }
    std::optional<std::string> last_selected_tags_formatted() override { return inner_.last_selected_tags_formatted(); }
    void run_with_saving_dialog(const std::function<void()>& work, const std::string& title_key,
                                const std::string& body_key) override {
        inner_.run_with_saving_dialog(work, title_key, body_key);
    }
    std::optional<SavePendingResult> show_save_pending_dialog(const WidgetActionSource& source,
                                                              const std::vector<ReceiverEvent>& first, int limit_ms,
                                                              int min_display_ms) override {
        return inner_.show_save_pending_dialog(source, first, limit_ms, min_display_ms);
    }
    void lift_all_dialog_roots() override { inner_.lift_all_dialog_roots(); }
    void apply_topmost_to_all(bool topmost) override { inner_.apply_topmost_to_all(topmost); }
    bool can_show_capture_windows() override { return inner_.can_show_capture_windows(); }
    std::optional<bool> show_realtime_dialog(const RealtimePoll& poll, const RealtimeWindowOptions& options) override {
        return inner_.show_realtime_dialog(poll, options);
    }
    ScrollSnapAnswer show_scroll_snap_dialog(const std::function<void()>& request,
                                             const std::function<std::optional<MessageList>()>& collect,
                                             const ScrollSnapWindowOptions& options) override {
        return inner_.show_scroll_snap_dialog(request, collect, options);
    }

protected:
    UiOperations& inner_;
};

// Runs `work` on a thread named "ludra-save" and waits for it; rethrows its failure.
void run_on_save_worker(const std::function<void()>& work);

}  // namespace ludra
