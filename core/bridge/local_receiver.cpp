// SPDX-License-Identifier: MIT
#include "core/bridge/local_receiver.hpp"

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/bridge_time.hpp"
#include "core/bridge/receiver_body.hpp"
#include "core/bridge/receiver_dispatch.hpp"
#include "core/bridge/receiver_files_p.hpp"
#include "core/bridge/receiver_json.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/text_util.hpp"
#include "core/bridge/pinned_extension_id.hpp"
#include "core/base/logger.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <deque>
#include <mutex>

namespace ludra {
namespace {

// Holds the shared state behind a local HTTP server and runs its life cycle. Requests reach the
// dispatcher through the transport; publish stamps each event and puts it in one of two queues,
// which consumers drain, while commands wait in a third queue until popped. bind takes a port,
// start writes the information file and then starts the writer thread and the transport, and stop
// ends them in turn, for good. Queue changes also ask for a rewrite of the information file. That
// request must be made with no queue lock held, because the rewrite counts the pending commands
// under their own mutex.
constexpr std::chrono::milliseconds kInfoWriteSpacing{10};

// Static, so the reference that posted() returns for a null payload stays valid.
const nlohmann::json& empty_object() {
    static const nlohmann::json obj = nlohmann::json::object();
    return obj;
}

// Empties a queue in order. Only the swap happens under the lock; the elements are moved into the
// vector afterwards, so threads adding events are not held up by a long queue.
template <class T>
std::vector<T> take_all(std::mutex& m, std::deque<T>& q) {
    std::deque<T> taken;
    {
        std::lock_guard lock(m);
        taken.swap(q);
    }
    return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

}  // namespace

std::string_view pinned_extension_id() { return kPinnedExtensionId; }

const nlohmann::json& ReceiverEvent::posted() const { return payload ? *payload : empty_object(); }

// The ordered type keeps the keys in the sequence they are set here. A command without a payload
// still gets an empty object, so the key is present either way.
nlohmann::ordered_json command_to_json(const ReceiverCommand& cmd) {
    nlohmann::ordered_json j;
    j["command"] = cmd.command;
    j["payload"] = cmd.payload ? *cmd.payload : nlohmann::json::object();
    j["queued_at"] = cmd.queued_at;
    return j;
}

struct LocalReceiver::State {
    explicit State(ReceiverOptions o) : opt(std::move(o)), large_bodies(opt.tuning.max_large_bodies) {}

    // Must stay declared before `large_bodies`: members are initialised in declaration order, and
    // the gate's limit is read from these options.
    ReceiverOptions opt;
    LargeBodyGate large_bodies;
    int port = 0;
    std::filesystem::path info_path;
    std::filesystem::path token_path;

    std::mutex events_mutex;
    std::deque<ReceiverEvent> events;
    std::mutex actions_mutex;
    std::deque<ReceiverEvent> actions;
    mutable std::mutex commands_mutex;
    std::deque<ReceiverCommand> commands;

    mutable std::mutex widget_mutex;
    // Starts as an object because set_widget_state assigns by key and get_widget_state returns it
    // as it is.
    nlohmann::json widget_state = nlohmann::json::object();

    mutable std::mutex router_mutex;
    ExtraRouter router;
    std::function<void()> action_listener;  // guarded by router_mutex

    // The information file. Writes are serialised by file_mutex, which also
    // guards its removal at stop. While the receiver runs, a writer thread
    // does the writing, so request threads never wait for the disk (a
    // rewrite costs milliseconds on some file systems); changes that arrive
    // during a write are folded into the next one.
    std::mutex file_mutex;
    std::mutex info_mutex;  // guards the fields below
    std::condition_variable info_cv;
    // The file is out of date while this differs from `info_written`. Each change adds one, and a
    // finished write records the count it covered.
    std::uint64_t info_requested = 0;
    std::uint64_t info_written = 0;
    std::optional<std::string> info_last_event;
    // Once true, no further write of the file may begin; stop sets it just before removing the
    // file.
    bool info_closed = false;
    // Decides who writes: when true, write_info_file only wakes the writer thread; when false, the
    // caller writes the file itself.
    bool writer_running = false;
    bool writer_quit = false;
    std::thread writer;

    std::mutex lifecycle_mutex;
    // Atomic so that is_running can read both flags without the lifecycle lock. Neither is ever
    // reset, so a stopped receiver cannot be started again.
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};

LocalReceiver::LocalReceiver(ReceiverOptions options) : s_(std::make_unique<State>(std::move(options))) {
    // Fills in options left empty. Port and paths are set here too, but the port is only the
    // requested one until bind replaces it with the one obtained.
    if (s_->opt.token.empty()) s_->opt.token = generate_receiver_token();
    if (s_->opt.server_name.empty()) s_->opt.server_name = receiver_server_name(s_->opt.tool_slug);
    if (s_->opt.extension_id.empty()) s_->opt.extension_id = std::string(pinned_extension_id());
    s_->port = s_->opt.port;
    s_->info_path = s_->opt.state_dir / std::string(contract::kBridgeInfoFileName);
    s_->token_path = s_->opt.state_dir / std::string(contract::kTokenFileName);
}

LocalReceiver::~LocalReceiver() {
    // An exception leaving a destructor would end the process, so a failure in stop is logged
    // instead. After an explicit stop this call does nothing.
    try {
        stop();
    } catch (...) {
        log_swallowed_exception("Ignored failure in ~LocalReceiver");
    }
}

void LocalReceiver::bind() {
    std::lock_guard lock(s_->lifecycle_mutex);
    if (transport_) return;
    // The handler holds only a weak pointer: a shared one would let the transport, which this
    // object owns, keep the object alive for ever. Each request locks it for its own duration, and
    // one that comes too late is answered 503.
    std::weak_ptr<LocalReceiver> weak = weak_from_this();
    if (weak.expired()) throw std::logic_error("LocalReceiver must be owned by a shared_ptr to serve");
    TransportConfig cfg;
    cfg.host = s_->opt.host;
    cfg.server_name = s_->opt.server_name;
    cfg.max_body_bytes = s_->opt.max_body_bytes;
    cfg.body_padding = kJsonBodyPadding;
    cfg.tuning = s_->opt.tuning;
    // Every route, the token's included, serves only this user's processes.
    cfg.other_user_answer = receiver_error(403, "forbidden");
    auto handler = [weak](const ReceiverRequest& req) {
        auto self = weak.lock();
        if (!self) return receiver_error(503, "busy");
        return dispatch_receiver_request(*self, req);
    };
    const int first = s_->opt.port;
    // Port 0 asks the system for any free port, so one try is enough; otherwise at least one port
    // is tried, whatever `port_count` says.
    const int count = first == 0 ? 1 : std::max(1, s_->opt.port_count);
    for (int i = 0; i < count; ++i) {
        cfg.port = first + i;
        if (cfg.port > 65535) break;
        try {
            transport_ = std::make_unique<ReceiverTransport>(cfg, handler);
            break;
        } catch (const ReceiverStartError&) {
            // Only a start error moves on to the next port, and the last candidate's error is
            // passed to the caller. From 65534 with a count of 5, the tries are 65534 and 65535,
            // and a failure on 65535 is rethrown.
            if (i + 1 == count || cfg.port == 65535) throw;
        }
    }
    if (!transport_) throw ReceiverStartError("no free receiver port from " + std::to_string(first));
    s_->port = transport_->port();
}

void LocalReceiver::start() {
    // Called before the lock is taken because bind locks the same mutex, which is not recursive.
    if (!transport_) bind();
    std::lock_guard lock(s_->lifecycle_mutex);
    if (s_->started.exchange(true) || s_->stopped) return;
    // No writer thread is running yet, so this call writes the file directly, before the transport
    // is started below.
    write_info_file();
    {
        std::lock_guard info_lock(s_->info_mutex);
        s_->writer_running = true;
    }
    s_->writer = std::thread([this] { info_writer_loop(); });
    transport_->start();
}

void LocalReceiver::info_writer_loop() {
    std::unique_lock lock(s_->info_mutex);
    for (;;) {
        // Tests the counters and not just the wake-up, so a request made while the thread was
        // writing or pausing is not lost.
        s_->info_cv.wait(lock, [&] { return s_->info_requested != s_->info_written || s_->writer_quit; });
        // Checked before quitting, so changes still pending when stop asks the thread to end are
        // written first.
        if (s_->info_requested != s_->info_written) {
            // Released for the write because write_info_now takes this mutex itself and the disk
            // must not hold up threads that report changes.
            lock.unlock();
            write_info_now();
            lock.lock();
            // A burst of events becomes one rewrite per interval, not one each.
            s_->info_cv.wait_for(lock, kInfoWriteSpacing, [&] { return s_->writer_quit; });
            continue;
        }
        break;
    }
    s_->writer_running = false;
    s_->info_cv.notify_all();
}

void LocalReceiver::stop() {
    std::lock_guard lock(s_->lifecycle_mutex);
    // Only the first call does the work; later ones return at once.
    if (s_->stopped.exchange(true)) return;
    try {
        // Stopped before the writer, and a failure here is only logged so that the remaining
        // clean-up still runs.
        if (transport_) transport_->stop(std::chrono::milliseconds(2000));
    } catch (...) {
        log_swallowed_exception("Ignored failure in stop");
    }
    {
        std::lock_guard info_lock(s_->info_mutex);
        s_->writer_quit = true;
        s_->info_cv.notify_all();
    }
    if (s_->writer.joinable()) {
        // A thread cannot join itself; join would throw, so it is detached in that case.
        if (s_->writer.get_id() == std::this_thread::get_id()) s_->writer.detach();
        else s_->writer.join();
    }
    write_token_file(s_->token_path, s_->opt.tool_slug, s_->opt.token);
    // Waits for a write in progress, so the removal below comes after it. The order `file_mutex`,
    // then `info_mutex`, is the same as in write_info_now and must stay so to avoid a deadlock.
    // Closing comes after the join because a closed file leaves the counters unequal, and the
    // writer loop would then never reach its exit.
    std::lock_guard file_lock(s_->file_mutex);
    {
        std::lock_guard info_lock(s_->info_mutex);
        s_->info_closed = true;
        s_->info_cv.notify_all();
    }
    std::error_code ec;
    // The error code overload does not throw when the file is missing or cannot be removed.
    std::filesystem::remove(s_->info_path, ec);
}

bool LocalReceiver::is_running() const { return s_->started && !s_->stopped; }

const std::string& LocalReceiver::host() const { return s_->opt.host; }
int LocalReceiver::port() const { return s_->port; }
const std::string& LocalReceiver::token() const { return s_->opt.token; }
std::string LocalReceiver::info_path() const { return s_->info_path.string(); }
std::filesystem::path LocalReceiver::token_path() const { return s_->token_path; }
std::uint64_t LocalReceiver::max_body_bytes() const { return s_->opt.max_body_bytes; }
const std::string& LocalReceiver::tool_slug() const { return s_->opt.tool_slug; }
const std::string& LocalReceiver::server_name() const { return s_->opt.server_name; }
const std::string& LocalReceiver::extension_id() const { return s_->opt.extension_id; }

// An empty token matches nothing, not even an empty candidate. The length test must come first,
// since the comparison reads as many bytes from both sides as the token has.
bool LocalReceiver::token_matches(std::string_view candidate) const {
    const std::string& token = s_->opt.token;
    // The length is not secret (always 32); the contents are compared in
    // constant time.
    if (candidate.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

void LocalReceiver::publish(std::string_view event_name, std::shared_ptr<const nlohmann::json> payload,
                            std::string_view client_ip, std::string_view path) {
    ReceiverEvent ev;
    ev.event = std::string(event_name);
    ev.payload = payload ? std::move(payload) : std::make_shared<const nlohmann::json>(nlohmann::json::object());
    ev.received_at = utc_iso_seconds(std::chrono::system_clock::now());
    ev.client_ip = std::string(client_ip);
    ev.path = path.empty() ? std::string("/") : std::string(path);
    // Worked out before the event is moved into a queue, since its name is gone from `ev`
    // afterwards. For the same reason the later call uses `event_name`.
    const bool action = contract::is_widget_action(ev.event);
    if (action) {
        std::lock_guard lock(s_->actions_mutex);
        s_->actions.push_back(std::move(ev));
    } else {
        std::lock_guard lock(s_->events_mutex);
        s_->events.push_back(std::move(ev));
    }
    write_info_file(event_name);
    // The action is already queued at this point, so a listener that drains the actions finds it.
    // The listener runs on the publishing thread.
    if (action) {
        std::function<void()> listener;
        {
            std::lock_guard lock(s_->router_mutex);
            // Copied under the lock and called outside it, so a listener may replace itself
            // through set_action_listener without blocking on this mutex.
            listener = s_->action_listener;
        }
        if (listener) listener();
    }
}

void LocalReceiver::publish(std::string_view event_name, const nlohmann::json& payload, std::string_view client_ip,
                            std::string_view path) {
    publish(event_name, std::make_shared<const nlohmann::json>(payload), client_ip, path);
}

std::vector<ReceiverEvent> LocalReceiver::drain_events() { return take_all(s_->events_mutex, s_->events); }

std::vector<ReceiverEvent> LocalReceiver::drain_widget_actions() { return take_all(s_->actions_mutex, s_->actions); }

ReceiverCommand LocalReceiver::enqueue_command(std::string_view name) {
    return enqueue_command(name, nlohmann::json::object());
}

ReceiverCommand LocalReceiver::enqueue_command(std::string_view name, const nlohmann::json& payload) {
    ReceiverCommand cmd;
    cmd.command = trim(name);
    // A payload that is not an object is replaced by an empty one. The queued command and the
    // returned copy share this JSON.
    cmd.payload = std::make_shared<const nlohmann::json>(payload.is_object() ? payload : nlohmann::json::object());
    cmd.queued_at = utc_iso_seconds(std::chrono::system_clock::now());
    {
        std::lock_guard lock(s_->commands_mutex);
        s_->commands.push_back(cmd);
    }
    write_info_file();
    return cmd;
}

std::optional<ReceiverCommand> LocalReceiver::pop_next_command() {
    std::optional<ReceiverCommand> cmd;
    {
        std::lock_guard lock(s_->commands_mutex);
        // An empty queue returns without a rewrite, so repeated polling causes no disk work.
        // Taking a command changes the pending count in the file and does need one.
        if (s_->commands.empty()) return std::nullopt;
        cmd = std::move(s_->commands.front());
        s_->commands.pop_front();
    }
    write_info_file();
    return cmd;
}

std::size_t LocalReceiver::pending_command_count() const {
    std::lock_guard lock(s_->commands_mutex);
    return s_->commands.size();
}

void LocalReceiver::set_widget_state(const nlohmann::json& updates) {
    if (!updates.is_object()) return;
    std::lock_guard lock(s_->widget_mutex);
    // Merges at the top level only: {"a":1,"b":2} updated with {"b":null} becomes
    // {"a":1,"b":null}. A null is stored, not treated as a removal, and a nested object is
    // replaced whole.
    for (auto it = updates.begin(); it != updates.end(); ++it) s_->widget_state[it.key()] = it.value();
}

nlohmann::json LocalReceiver::get_widget_state() const {
    std::lock_guard lock(s_->widget_mutex);
    return s_->widget_state;
}

void LocalReceiver::set_extra_router(ExtraRouter router) {
    std::lock_guard lock(s_->router_mutex);
    s_->router = std::move(router);
}

ExtraRouter LocalReceiver::extra_router() const {
    std::lock_guard lock(s_->router_mutex);
    // Returns a copy, so the caller can run the router without holding the lock and a later
    // replacement does not affect a call under way.
    return s_->router;
}

void LocalReceiver::set_action_listener(std::function<void()> listener) {
    std::lock_guard lock(s_->router_mutex);
    s_->action_listener = std::move(listener);
}

// Records that the file is out of date and either wakes the writer or writes at once. The newest
// request also decides the last event: one made without an event, as for a command, clears the
// name left by an earlier publish.
void LocalReceiver::write_info_file(std::optional<std::string_view> last_event) {
    {
        std::lock_guard lock(s_->info_mutex);
        if (s_->info_closed) return;
        ++s_->info_requested;
        s_->info_last_event = last_event ? std::optional<std::string>(std::string(*last_event)) : std::nullopt;
        if (s_->writer_running) {
            s_->info_cv.notify_all();
            return;
        }
    }
    write_info_now();
}

void LocalReceiver::write_info_now() {
    std::lock_guard file_lock(s_->file_mutex);
    std::uint64_t covered;
    BridgeInfo info;
    {
        std::lock_guard lock(s_->info_mutex);
        // Requests that finish after stop must not bring the file back.
        if (s_->info_closed) return;
        // Read together with the last event, before the write. If this is 3 and two more changes
        // arrive while writing, `info_written` becomes 3 against 5 requested, and one further
        // write covers both.
        covered = s_->info_requested;
        info.last_event = s_->info_last_event;
    }
    info.tool = s_->opt.tool_slug;
    info.host = s_->opt.host;
    info.port = s_->port;
    info.token = s_->opt.token;
    info.max_body_bytes = s_->opt.max_body_bytes;
    info.pending_commands = pending_command_count();
    info.updated_at = utc_iso_seconds(std::chrono::system_clock::now());
    write_bridge_info_file(s_->info_path, info);
    std::lock_guard lock(s_->info_mutex);
    // The count only moves forward, so a write that covered fewer changes cannot undo a later
    // one's record.
    if (covered > s_->info_written) s_->info_written = covered;
    s_->info_cv.notify_all();
}

void LocalReceiver::flush_info_file() {
    std::unique_lock lock(s_->info_mutex);
    // Fixed at entry, so changes made by other threads during the wait do not prolong it. The wait
    // also ends when the file is closed or no writer is running, as nothing would then raise the
    // count on the caller's behalf.
    const std::uint64_t target = s_->info_requested;
    s_->info_cv.wait(lock, [&] { return s_->info_written >= target || s_->info_closed || !s_->writer_running; });
}

const ReceiverTuning& LocalReceiver::tuning() const { return s_->opt.tuning; }
LargeBodyGate& LocalReceiver::large_body_gate() { return s_->large_bodies; }

// The transport exists only after bind; until then both counters read 0.
std::size_t LocalReceiver::active_requests() const { return transport_ ? transport_->active_requests() : 0; }
std::uint64_t LocalReceiver::connections_handled() const {
    return transport_ ? transport_->connections_handled() : 0;
}

}  // namespace ludra
