// SPDX-License-Identifier: MIT
// The main loop: every cycle drains the receiver into the bridge state, ends
// when the tab has closed, and dispatches the oldest widget action (dropping
// duplicates). The toolkit's timer calls run_cycle() every 100 ms on the main
// thread; a cycle that arrives while a handler runs (a dialog's modal wait)
// does nothing, so actions queued meanwhile are dropped after the handler.
#pragma once

#include "core/save/vendor_spec.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ludra {

struct MainLoopDeps {
    std::shared_ptr<LocalReceiver> receiver;
    ExtensionBridgeState* bridge_state = nullptr;
    RuntimeFlags* runtime = nullptr;
    const BridgeContext* bridge = nullptr;
    const SaveContext* save = nullptr;
    const VendorSpec* spec = nullptr;
    std::function<void()> per_cycle_hook;  // the import's main-thread jobs
    // Final steps before the receiver stops (Chrome window placement).
    std::function<void()> before_stop;
};

class MainLoop {
public:
    explicit MainLoop(MainLoopDeps deps);
    ~MainLoop();

    // Widget state (language, capabilities, realtime state, pin, theme) and
    // the language listener; the theme is checked again every cycle.
    void init_widget_state_push();
    // One cycle; false once the loop has ended (tab closed).
    bool run_cycle();
    bool ended() const { return ended_; }
    bool dispatching() const { return in_dispatch_; }
    // Final steps: placement (outside external mode) and receiver stop. Once.
    void run_finally_chain();

    void dispatch(const ReceiverEvent& action, const std::vector<ReceiverEvent>& others);
    void handle_widget_toggle_topmost();

    // Renders a dummy conversation in the background (thread "ludra_renderer_warmup").
    void start_renderer_warmup();
    // Waits for the warm-up: it uses the toolkit's image plugins, which must
    // not outlive the application object.
    void join_renderer_warmup();

private:
    void save(SaveMode mode, const std::shared_ptr<const nlohmann::json>& pushed);
    static std::string theme_for_widget();
    void push_theme_if_changed();
    void handle_widget_save_pending(const std::vector<ReceiverEvent>& others);

    MainLoopDeps d_;
    bool ended_ = false;
    bool in_dispatch_ = false;
    bool finally_done_ = false;
    std::uint64_t lang_listener_ = 0;
    std::string widget_theme_;
    std::thread warmup_;
    // Set when the program ends: the warm-up skips what it has not begun.
    std::shared_ptr<std::atomic<bool>> warmup_stop_ = std::make_shared<std::atomic<bool>>(false);
};

// The dummy conversation of the warm-up.
MessageList renderer_warmup_messages();

}  // namespace ludra
