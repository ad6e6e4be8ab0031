// SPDX-License-Identifier: MIT
// A capture test's world: the real receiver on loopback, the stand-in
// extension speaking to it over HTTP, the bridge state, the Qt windows
// (offscreen) and a save folder with the real text renderers.
#pragma once

#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/local_receiver.hpp"
#include "core/dialogs/dialog_ops.hpp"
#include "core/render/renderers.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ludra::test {

// Wires a receiver, a test extension and the bridge and save contexts together, so that a capture
// test can run from a posted page event to files on disk. The constructor starts the receiver
// before the extension, fills in the vendor spec and then builds both contexts from it. The
// contexts point back into the same object, and the destructor stops the extension before the
// receiver. Helper methods list the commands the extension has seen and the files saved for a
// format.
inline const std::string kChatUrl = "https://claude.ai/chat/3f2a9c1e-0b4d-4e8f-9a61-5c7d2e8b1a90";

// The bridge context holds pointers to members and the save callback captures this, so the object
// must stay where it was built. The unique_ptr member and the declared destructor already rule out
// copying and moving.
class CaptureWorld {
public:
    explicit CaptureWorld(bool qt_windows = true, ExtensionBridgeState::ClockFn bridge_clock = {})
        : bridge_state(std::move(bridge_clock)) {
        // The environment members are constructed before this body runs, so the temporary
        // application folders exist by the time settings are saved.
        save_settings(SettingsMap{{"OUTPUT_FORMAT", {"md", "txt"}}});
        ReceiverOptions o;
        // Port 0 by convention asks the system for a free port, so parallel tests do not collide.
        o.port = 0;
        o.tool_slug = "claude_ludra";
        o.state_dir = env.local_app_data() / "rx";
        std::filesystem::create_directories(o.state_dir);
        receiver = std::make_shared<LocalReceiver>(o);
        receiver->start();
        // The extension below is given the state folder rather than a port, so the info file is
        // flushed before it is created.
        receiver->flush_info_file();
        extension = std::make_unique<TestExtension>(o.state_dir, std::chrono::seconds(5));

        spec.edition.vendor_name = "claude";
        spec.edition.default_title = "Claude_Conversation";
        // The group captures what follows "/chat/"; for kChatUrl that is the whole identifier with
        // its hyphens.
        spec.edition.conv_id_regex = "/chat/([A-Za-z0-9\\-]+)";
        spec.edition.crash_buffer_subdir = "Claude_Ludra/buffer";
        spec.edition.crash_buffer_name = "claude";
        spec.edition.is_temporary_chat_url = [](std::string_view u) {
            return u.find("/new?incognito") != std::string_view::npos;
        };
        spec.edition.is_restorable_chat_url = [](std::string_view u) { return u.find("/chat/") != std::string_view::npos; };
        spec.render.render_markdown = [](const RenderArgs& a) { return render_markdown(a); };
        spec.render.render_text = [](const RenderArgs& a) { return render_text(a); };
        // The HTML slot reuses the text renderer, so HTML output here holds plain text.
        spec.render.render_html = [](const RenderArgs& a) { return render_text(a); };
        // Must precede the contexts, which are made from the finished spec.
        if (qt_windows) install_qt_dialog_ops(spec, receiver);
        bridge = make_bridge_context(spec);
        bridge.receiver = receiver;
        bridge.bridge_state = &bridge_state;
        bridge.bridge_runtime = &runtime;
        bridge.external_extension_mode = true;
        bridge.poll_step = 0.05;
        save = make_save_context(spec);
        // Reads save_dir at each call, so a test may change the folder after construction.
        save.current_save_dir = [this] { return save_dir; };
    }
    ~CaptureWorld() {
        extension->stop_page();
        receiver->stop();
    }

    std::vector<std::string> commands_named(const std::string& name) {
        auto all = extension->commands_seen();
        std::vector<std::string> out;
        // Keeps order and duplicates, so the size of the result is the number of times the command
        // was seen.
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const std::string& c) { return c == name; });
        return out;
    }

    std::vector<std::filesystem::path> files_in(const std::string& fmt) const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error code, a folder that does not exist yet gives an empty list instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator(save_dir / fmt, ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because save_dir is initialised from it, and so destroyed last.
    TempAppEnv env;
    ScopedEnv f1{"OUTPUT_FORMATS", std::nullopt}, f2{"OUTPUT_FORMAT", std::nullopt}, tc{"TITLE_CONFIRM", std::nullopt},
        cb{"CRASH_BUFFER_ENABLED", std::nullopt};
    std::filesystem::path save_dir = env.root() / "saved";
    ExtensionBridgeState bridge_state;
    std::shared_ptr<LocalReceiver> receiver;
    std::unique_ptr<TestExtension> extension;
    RuntimeFlags runtime;
    VendorSpec spec;
    BridgeContext bridge;
    SaveContext save;
};

// {source, payload} of a posted event for the chat page.
inline nlohmann::json page_event(const nlohmann::json& payload, const std::string& url = kChatUrl,
                                 const std::string& title = "Sorting algorithms") {
    // The JSON library turns a braced list of pairs that each start with a string into an object,
    // so "source" is an object and not an array.
    return nlohmann::json{{"source", {{"url", url}, {"title", title}}}, {"payload", payload}};
}

}  // namespace ludra::test
