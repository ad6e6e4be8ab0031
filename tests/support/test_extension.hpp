// SPDX-License-Identifier: MIT
// A stand-in for the browser extension in tests: speaks the receiver's
// protocol over real HTTP on loopback (events, widget actions, commands).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ludra::test {

class TestExtension {
public:
    // Waits (up to `timeout`) for the receiver's information file in `state_dir`.
    TestExtension(const std::filesystem::path& state_dir, std::chrono::milliseconds timeout);
    ~TestExtension();

    int port() const { return port_; }
    const std::string& token() const { return token_; }

    // POST /event; returns the status code (0 when the connection failed).
    int post(const std::string& event, const nlohmann::json& source = nlohmann::json::object(),
             const nlohmann::json& payload = nlohmann::json::object());
    int status(const std::string& url, const std::string& page_state);
    int widget_save_open(const nlohmann::json& snapshot);
    int tab_closed();
    std::optional<nlohmann::json> next_command();

    // Keeps posting "status" every `every` and answers snapshot commands with
    // `make_snapshot()` ({source, payload}) until stopped.
    void run_page(const std::string& url, const std::string& page_state,
                  std::function<std::optional<nlohmann::json>()> make_snapshot,
                  std::chrono::milliseconds every = std::chrono::milliseconds(50));
    void stop_page();
    std::vector<std::string> commands_seen();
    // While the page runs, "get_dom_messages" is answered with
    // `make_dom_batch()` ({source, payload}, or an array of them posted one
    // after the other) as "dom_messages". Set before run_page.
    void set_dom_batch_source(std::function<std::optional<nlohmann::json>()> make_dom_batch) {
        make_dom_batch_ = std::move(make_dom_batch);
    }

private:
    int port_ = 0;
    std::string token_;
    std::atomic<bool> page_running_{false};
    std::thread page_thread_;
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::function<std::optional<nlohmann::json>()> make_dom_batch_;
};

// A conversation in the shape the extension posts: `n` messages alternating
// user/assistant, with a code block in the assistant's answers.
nlohmann::json make_conversation_messages(int n);

}  // namespace ludra::test
