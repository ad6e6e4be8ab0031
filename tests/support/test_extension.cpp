// SPDX-License-Identifier: MIT
#include "tests/support/test_extension.hpp"

#include "tests/support/subprocess.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>

namespace ludra::test {
using json = nlohmann::json;

namespace {
// Plays the browser extension's side of the receiver's HTTP protocol. The constructor learns port
// and token from the receiver's information file, and later requests carry that token. A test can
// post events itself, or let run_page start a thread that reports status, fetches commands and
// posts answers. The command list is shared between that thread and the test under a mutex. The
// snapshot and batch callbacks run on the page thread, so what they touch must stay valid until
// stop_page returns.
std::string host_header(int port) { return "127.0.0.1:" + std::to_string(port); }
}  // namespace

TestExtension::TestExtension(const std::filesystem::path& state_dir, std::chrono::milliseconds timeout) {
    auto info = state_dir / "extension_bridge.json";
    bool ok = wait_until(
        [&] {
            std::ifstream in(info);
            if (!in) return false;
            std::stringstream ss;
            ss << in.rdbuf();
            // The file may be seen half written. A parse error or a missing key then counts as not
            // ready, and the next poll reads it afresh.
            try {
                auto j = json::parse(ss.str());
                port_ = j.at("port").get<int>();
                token_ = j.at("token").get<std::string>();
                return port_ > 0 && !token_.empty();
            } catch (...) {
                return false;
            }
        },
        timeout);
    if (!ok) throw std::runtime_error("receiver information file did not appear: " + info.string());
}

TestExtension::~TestExtension() { stop_page(); }

int TestExtension::post(const std::string& event, const json& source, const json& payload) {
    // A new client for each call, so the test and the page thread can post at the same time
    // without sharing a connection.
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(2);
    cli.set_read_timeout(5);
    json body = {{"token", token_}, {"event", event}, {"source", source}, {"payload", payload}};
    auto res = cli.Post("/event", {{"Host", host_header(port_)}}, body.dump(), "application/json");
    return res ? res->status : 0;
}

int TestExtension::status(const std::string& url, const std::string& page_state) {
    return post("status", json{{"url", url}, {"title", "Chat"}}, json{{"url", url}, {"pageState", page_state}});
}

int TestExtension::widget_save_open(const json& snapshot) {
    return post("widget_save_open", json::object(), json{{"snapshot", snapshot}});
}

int TestExtension::tab_closed() { return post("tab_closed"); }

// Gives no value alike for a failed request, a status other than 200, a malformed reply and a null
// command, so a caller's loop ends in each case.
std::optional<json> TestExtension::next_command() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(2);
    auto res = cli.Get("/command/next?token=" + token_, {{"Host", host_header(port_)}});
    if (!res || res->status != 200) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value, which the is_object check below
    // turns away.
    auto j = json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("command") || j["command"].is_null()) return std::nullopt;
    return j["command"];
}

void TestExtension::run_page(const std::string& url, const std::string& page_state,
                             std::function<std::optional<json>()> make_snapshot, std::chrono::milliseconds every) {
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier page
    // is stopped first.
    stop_page();
    page_running_ = true;
    // The arguments are captured by value because the thread goes on after this call returns.
    page_thread_ = std::thread([this, url, page_state, make_snapshot, every] {
        while (page_running_) {
            status(url, page_state);
            // Takes commands until none is waiting, so several queued ones are answered in one
            // round without the pause between them.
            while (auto cmd = next_command()) {
                // The reply nests the name: from {"command": {"command": "get_dom_messages"}}
                // next_command returns the inner object, and the name is read from that.
                std::string name = cmd->value("command", "");
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(name);
                }
                // Matches by prefix, so names that continue after "capture_snapshot" get a
                // snapshot too.
                if (name.rfind("capture_snapshot", 0) == 0 || name == "get_realtime_buffer") {
                    if (make_snapshot) {
                        if (auto snap = make_snapshot()) post("snapshot", (*snap)["source"], (*snap)["payload"]);
                    }
                }
                if (name == "get_dom_messages" && make_dom_batch_) {
                    if (auto batch = make_dom_batch_()) {
                        // An array: several answers posted one after the other.
                        if (batch->is_array()) {
                            // Each element must hold both keys: looking up a missing key in a
                            // const json object is undefined.
                            for (const auto& one : *batch) post("dom_messages", one["source"], one["payload"]);
                        } else {
                            post("dom_messages", (*batch)["source"], (*batch)["payload"]);
                        }
                    }
                }
            }
            std::this_thread::sleep_for(every);
        }
    });
}

void TestExtension::stop_page() {
    page_running_ = false;
    // The flag is read only between rounds, so this may wait for the current requests and one
    // pause. Calling it again, or with no page started, does nothing.
    if (page_thread_.joinable()) page_thread_.join();
}

std::vector<std::string> TestExtension::commands_seen() {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Even positions are the user's, so n = 3 gives user, assistant, user, and an odd n ends with a
// question. The numbers in the texts are positions in the whole list, so the first answer is
// "Answer 1".
json make_conversation_messages(int n) {
    json msgs = json::array();
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            msgs.push_back({{"role", "user"}, {"text", "Question " + std::to_string(i) + ": どう書けばいい？"}});
        } else {
            msgs.push_back({{"role", "assistant"},
                            {"text", "Answer " + std::to_string(i) + ":\n\n[[LUDRA_CODE_BLOCK_0]]\n\n| a | b |\n|---|---|\n| 1 | 2 |"},
                            {"code_blocks", json::array({{{"lang", "python"}, {"body", "print('hi')\n"}}})}});
        }
    }
    return msgs;
}

}  // namespace ludra::test
