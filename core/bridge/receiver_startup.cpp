// SPDX-License-Identifier: MIT
// Starting the receiver for the program: identity from the tool registration,
// the port rule, the kept token, the stop at process exit, and the early
// start-up step that publishes the receiver in the environment.
#include "core/bridge/local_receiver.hpp"

#include "core/bridge/bridge_contract.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/settings/settings_store.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"

#include <cstdlib>
#include <mutex>

namespace ludra {
namespace {

// Receivers to stop at process exit. Never destroyed, so the exit handler can
// still use it after static destructors have begun.
struct ExitRegistry {
    std::mutex mutex;
    // Weak pointers, so being listed here does not keep a receiver alive after its owners have let
    // go.
    std::vector<std::weak_ptr<LocalReceiver>> receivers;
};

ExitRegistry& exit_registry() {
    static auto* registry = new ExitRegistry();
    return *registry;
}

void stop_receivers_at_exit() {
    std::vector<std::weak_ptr<LocalReceiver>> list;
    {
        std::lock_guard lock(exit_registry().mutex);
        // Take the list out under the lock and stop the receivers without it, so that a slow stop
        // does not hold the registry's mutex.
        list.swap(exit_registry().receivers);
    }
    for (auto& weak : list) {
        // Null when the receiver is already gone; otherwise the shared pointer keeps it alive
        // until its stop has returned.
        if (auto rx = weak.lock()) {
            try {
                rx->stop();
            } catch (...) {
                log_swallowed_exception("Ignored failure in stop_receivers_at_exit");
            }
        }
    }
}

void stop_at_exit(const std::shared_ptr<LocalReceiver>& rx) {
    static std::once_flag once;
    // The exit handler is registered once per process; later receivers only join the list.
    std::call_once(once, [] { std::atexit(stop_receivers_at_exit); });
    std::lock_guard lock(exit_registry().mutex);
    auto& list = exit_registry().receivers;
    // Dropping dead entries here keeps the list from growing when receivers are started again and
    // again.
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    list.push_back(rx);
}

// Accepts one optional sign and then digits only: "+8080" gives 8080, while "80a", "-" and an
// empty text give nothing.
std::optional<long long> strict_integer(std::string_view text) {
    std::string t = trim(text);
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Twelve digits at most, which always fit a long long, so the sum below cannot overflow.
    if (s.empty() || s.size() > 12) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace

// A value in the environment wins over test mode too. If it is not a number, the plain default is
// used without the test offset; with no value, a default of 9000 becomes 9100 in test mode.
int resolve_receiver_port(int default_port, bool test_mode) {
    auto env = get_env("LUDRA_LOCAL_RECEIVER_PORT");
    if (env && !trim(*env).empty()) {
        if (auto v = strict_integer(*env)) return static_cast<int>(*v);
        return default_port;
    }
    return test_mode ? default_port + 100 : default_port;
}

// Uses the same blank test as resolve_receiver_port, so a port named in the environment stands
// alone instead of opening a range.
int receiver_port_count() {
    auto env = get_env("LUDRA_LOCAL_RECEIVER_PORT");
    return env && !trim(*env).empty() ? 1 : kReceiverPortCount;
}

// Underscores are dropped and the case is kept: "my_tool" gives "mytoolReceiver/1.0".
std::string receiver_server_name(std::string_view tool_id) {
    std::string name;
    for (char c : tool_id) {
        if (c != '_') name += c;
    }
    return name + "Receiver/1.0";
}

std::shared_ptr<LocalReceiver> start_local_receiver(const std::string& state_subfolder, std::uint64_t max_body_bytes,
                                                    const ReceiverTuning& tuning, const ReceiverSetup& before_serving) {
    ToolConfig tc = tool_registered() ? tool_config() : ToolConfig{};
    const std::string id = tc.tool_id.empty() ? std::string("Ludra") : tc.tool_id;
    const int default_port = tc.default_port > 0 ? tc.default_port : kFallbackReceiverPort;

    ReceiverOptions opt;
    // Must be set before the token is read: read_token_file accepts only a file whose tool equals
    // this slug.
    opt.tool_slug = to_lower_ascii(id);
    opt.server_name = receiver_server_name(id);
    // The same base as the process-id file and the instance lock, so that
    // everything of one running program sits in one state folder.
    opt.state_dir = local_app_data_dir() / (state_subfolder.empty() ? id : state_subfolder);
    create_private_dir(opt.state_dir);
    opt.token = read_token_file(opt.state_dir / std::string(contract::kTokenFileName), opt.tool_slug)
                    .value_or(generate_receiver_token());
    opt.port = resolve_receiver_port(default_port, is_test_mode());
    opt.port_count = receiver_port_count();
    opt.max_body_bytes = max_body_bytes;
    opt.tuning = tuning;
    // Checked before anything is bound; 70000 or -1 from the environment ends here, while 0
    // passes.
    if (opt.port < 0 || opt.port > 65535) {
        throw ReceiverStartError("invalid receiver port " + std::to_string(opt.port));
    }

    auto rx = std::make_shared<LocalReceiver>(std::move(opt));
    // The order matters: the set-up step receives a receiver that is bound but not yet started, so
    // it can finish its work before start() is called.
    rx->bind();
    if (before_serving) {
        try {
            before_serving(rx);
        } catch (...) {
            // A failed set-up step is only logged; the receiver starts all the same.
            log_swallowed_exception("Ignored failure in the receiver's set-up");
        }
    }
    rx->start();
    // Registered last, so a receiver whose bind() or start() threw never reaches the exit list.
    stop_at_exit(rx);
    return rx;
}

// Returns null instead of throwing, so the program can go on without a receiver. The environment
// is set only after a successful start. The published port is then what resolve_receiver_port
// finds on a later start in this process, with a port count of 1.
std::shared_ptr<LocalReceiver> start_local_receiver_for_app(const std::string& state_subfolder,
                                                            const ReceiverSetup& before_serving) {
    try {
        auto rx = start_local_receiver(state_subfolder, kDefaultMaxBodyBytes, {}, before_serving);
        set_env("LUDRA_LOCAL_RECEIVER_HOST", rx->host());
        set_env("LUDRA_LOCAL_RECEIVER_PORT", std::to_string(rx->port()));
        set_env("LUDRA_LOCAL_RECEIVER_TOKEN", rx->token());
        set_env("LUDRA_LOCAL_RECEIVER_INFO_PATH", rx->info_path());
        log_info("Local receiver started",
                 {{"host", rx->host()}, {"port", std::to_string(rx->port())}, {"info_path", rx->info_path()}});
        return rx;
    } catch (const std::exception& e) {
        log_warning("Failed to start local receiver", {{"error", e.what()}});
    } catch (...) {
        log_warning("Failed to start local receiver", {{"error", "unknown error"}});
    }
    return nullptr;
}

}  // namespace ludra
