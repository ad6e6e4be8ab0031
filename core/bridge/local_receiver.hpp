// SPDX-License-Identifier: MIT
// The loopback HTTP receiver: the program's only door to the browser
// extension. Request threads only queue what arrives; the main loop and the
// save worker drain the queues. The receiver also keeps the bridge-information
// file current and keeps its token across runs in the token file.
#pragma once

#include "core/net/http_message.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ludra {

inline constexpr int kFallbackReceiverPort = 32111;
// The default port and the next ones the receiver may take when it is busy.
inline constexpr int kReceiverPortCount = 10;

// The id of the program's own extension ("abcdefghijklmnopabcdefghijklmnop").
std::string_view pinned_extension_id();

// One accepted post.
struct ReceiverEvent {
    std::string event;  // event name as posted
    // The whole posted object as received (still holding `token` and `event`).
    // Shared and immutable, so events copy cheaply between threads.
    std::shared_ptr<const nlohmann::json> payload;
    std::string received_at;  // UTC, "2026-06-13T14:04:48+00:00"
    std::string client_ip;
    std::string path;  // request path with its query

    // The posted object, or an empty object when there is none.
    const nlohmann::json& posted() const;
};

// One command queued for the extension.
struct ReceiverCommand {
    std::string command;                             // trimmed name
    std::shared_ptr<const nlohmann::json> payload;   // always an object (empty when none)
    std::string queued_at;                           // UTC ISO-8601, whole seconds
};
// {"command": ..., "payload": {...}, "queued_at": ...}
nlohmann::ordered_json command_to_json(const ReceiverCommand& cmd);

// The answer of an extra route.
struct RouteAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};
// Query parameters: name -> values in order of appearance.
using QueryParams = std::map<std::string, std::vector<std::string>>;
// Extra routes added by another area (the import). Receives the method ("GET"
// or "POST"), the route (path without query and trailing "/"), the query
// parameters and the body; answers nothing when the route is not its own.
// Runs on request threads; an exception becomes 500 "handler_failed".
using ExtraRouter = std::function<std::optional<RouteAnswer>(
    const std::string& method, const std::string& route, const QueryParams& query, const std::string& body)>;

struct ReceiverOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    // Ports tried from `port` on when it is taken (another user's program
    // may hold the default port): port, port + 1, ..., port + port_count - 1.
    int port_count = 1;
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
    std::filesystem::path state_dir;  // folder of the bridge-information and token files
    std::string tool_slug;            // "claude_ludra"
    std::string server_name;          // value of the Server header
    std::string token;                // empty: a new one is generated
    // The extension allowed to read /bridge-info (empty: the pinned one).
    std::string extension_id;
    ReceiverTuning tuning;
};

class ReceiverTransport;
class LargeBodyGate;

class LocalReceiver : public std::enable_shared_from_this<LocalReceiver> {
public:
    // Holds the state only; nothing is bound or written until bind()/start().
    explicit LocalReceiver(ReceiverOptions options);
    ~LocalReceiver();
    LocalReceiver(const LocalReceiver&) = delete;
    LocalReceiver& operator=(const LocalReceiver&) = delete;

    // Binds the listening socket; throws ReceiverStartError when the port
    // cannot be bound. Needs the receiver to be owned by a shared_ptr.
    void bind();
    // Writes the information file and starts the serving thread (once).
    void start();
    // Ends serving, keeps the token in the token file and deletes the
    // information file. Idempotent; later calls do nothing.
    void stop();
    bool is_running() const;

    const std::string& host() const;
    int port() const;  // as bound (the requested port before bind())
    const std::string& token() const;
    std::string info_path() const;
    std::filesystem::path token_path() const;
    std::uint64_t max_body_bytes() const;
    const std::string& tool_slug() const;
    const std::string& server_name() const;
    const std::string& extension_id() const;
    // Constant-time comparison with the token.
    bool token_matches(std::string_view candidate) const;

    // Queues one event: names beginning with "widget_" go to the widget-action
    // queue, all others to the event queue; then rewrites the information file.
    void publish(std::string_view event_name, std::shared_ptr<const nlohmann::json> payload,
                 std::string_view client_ip, std::string_view path);
    void publish(std::string_view event_name, const nlohmann::json& payload, std::string_view client_ip = "",
                 std::string_view path = "/");

    // Everything queued so far, oldest first; never blocks.
    std::vector<ReceiverEvent> drain_events();
    std::vector<ReceiverEvent> drain_widget_actions();

    // Queues a command for the extension and returns the item.
    ReceiverCommand enqueue_command(std::string_view name);
    ReceiverCommand enqueue_command(std::string_view name, const nlohmann::json& payload);
    std::optional<ReceiverCommand> pop_next_command();
    std::size_t pending_command_count() const;

    // Merges the entries of `updates` (a JSON object; anything else is
    // ignored) into the widget state.
    void set_widget_state(const nlohmann::json& updates);
    nlohmann::json get_widget_state() const;  // a copy

    void set_extra_router(ExtraRouter router);  // an empty function removes it
    ExtraRouter extra_router() const;

    // Called on the request thread right after a widget action is queued, so
    // the main thread can take it at once instead of at its next poll. Must
    // not block; an empty function removes it.
    void set_action_listener(std::function<void()> listener);

    // Rewrites the information file; `last_event` is written when given.
    // While the receiver runs the write happens on its writer thread, shortly
    // after; flush_info_file() waits until every change so far is on disk.
    void write_info_file(std::optional<std::string_view> last_event = std::nullopt);
    void flush_info_file();

    const ReceiverTuning& tuning() const;
    LargeBodyGate& large_body_gate();

    // Number of requests being served right now (0 before start()).
    std::size_t active_requests() const;
    std::uint64_t connections_handled() const;

private:
    void write_info_now();
    void info_writer_loop();

    struct State;
    std::unique_ptr<State> s_;
    std::unique_ptr<ReceiverTransport> transport_;
};

// --- start-up ------------------------------------------------------------------------

// The port rule: LUDRA_LOCAL_RECEIVER_PORT when it is a non-blank integer;
// blank or unset: the default port (+100 in a test installation); any other
// text: the default port without the test offset.
int resolve_receiver_port(int default_port, bool test_mode);

// How many ports from resolve_receiver_port() on may be tried: only that one
// when LUDRA_LOCAL_RECEIVER_PORT names it, else kReceiverPortCount.
int receiver_port_count();

// "Claude_Ludra" -> "ClaudeLudraReceiver/1.0".
std::string receiver_server_name(std::string_view tool_id);

// Token from the token file when it is valid JSON naming this tool with a
// non-empty token; nothing otherwise.
std::optional<std::string> read_token_file(const std::filesystem::path& path, std::string_view tool_slug);
// 24 random bytes from OpenSSL in URL-safe Base64 without padding (32 characters).
std::string generate_receiver_token();

// Runs between binding and serving: routes added here (set_extra_router)
// are there for the very first request.
using ReceiverSetup = std::function<void(const std::shared_ptr<LocalReceiver>&)>;

// Creates, binds and starts the receiver for `state_subfolder` (empty: the
// tool id) below the local application-data folder (local_app_data_dir():
// LOCALAPPDATA, else the XDG data folder) and arranges its
// stop at process exit. Throws ReceiverStartError when the port cannot be
// bound. `before_serving` runs once the port and token are known; a failure
// in it is logged and the receiver serves without what it did not add.
std::shared_ptr<LocalReceiver> start_local_receiver(const std::string& state_subfolder = {},
                                                    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes,
                                                    const ReceiverTuning& tuning = {},
                                                    const ReceiverSetup& before_serving = {});

// Early start-up step: starts the receiver, publishes LUDRA_LOCAL_RECEIVER_HOST,
// _PORT, _TOKEN and _INFO_PATH in the environment and logs "Local receiver
// started"; on failure logs the warning "Failed to start local receiver" and
// answers null.
std::shared_ptr<LocalReceiver> start_local_receiver_for_app(const std::string& state_subfolder,
                                                            const ReceiverSetup& before_serving = {});

}  // namespace ludra
