// SPDX-License-Identifier: MIT
#include "core/net/http_transport.hpp"

#include "core/platform/memory.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/socket.hpp"
#include "core/base/logger.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>


namespace ludra {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// How a connection is treated; set by the task queue on the thread that runs it.
enum class ConnectionMode { Serve, Refuse, Drop };
thread_local ConnectionMode t_mode = ConnectionMode::Serve;

// Whether the request of the current connection left body bytes unread.
struct BodyNotes {
    bool declared = false;
    bool consumed = false;
    std::optional<std::string> content_encoding;  // taken from httplib, handed on
};
thread_local BodyNotes* t_body = nullptr;
// The socket of the connection served on this thread.
thread_local socket_t t_sock = INVALID_SOCKET;

constexpr std::size_t kReadBufferSize = 64 * 1024;
// The request line and headers together: at most this many bytes and lines
// (431 beyond). The head is read into the stream's buffer, which is this size.
constexpr std::size_t kMaxHeadBytes = kReadBufferSize;
constexpr std::size_t kMaxHeadLines = 100;
// A connection that arrives while the other threads all wait for slow
// clients gets this long to show a whole request.
constexpr ms kReservedWait{100};
constexpr ms kShutdownWorkerWait{1500};
constexpr ms kWorkerIdle{10000};
constexpr ms kLingerAfterAnswer{200};
constexpr int kListenBacklog = 128;

using sock_len = platform::socket_length;
int poll_one(socket_t s, short events, ms timeout) { return platform::poll_socket(s, events, timeout); }
void close_sock(socket_t s) { platform::close_socket(s); }
constexpr int kShutWrite = platform::kShutdownWrite;
constexpr int kShutBoth = platform::kShutdownBoth;
constexpr int kSendFlags = platform::kSendNoSignal;

void name_this_thread(const char* name) { platform::set_current_thread_name(name); }

std::string address_text(const sockaddr_storage& addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
    } else if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
    }
    return buf;
}

int address_port(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

// Both ends of a connected socket, taken from the socket itself (never from
// anything the client sent).
std::optional<platform::TcpEndpoints> socket_endpoints(socket_t sock) {
    sockaddr_storage local{}, peer{};
    sock_len llen = sizeof local, plen = sizeof peer;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return std::nullopt;
    return platform::TcpEndpoints{address_text(local), address_port(local), address_text(peer), address_port(peer)};
}

bool peer_is_same_user(socket_t sock) {
    if (sock == INVALID_SOCKET) return false;
    auto ends = socket_endpoints(sock);
    return ends && platform::tcp_peer_is_same_user(*ends);
}

// A socket as an httplib stream, with per-call time-outs and a read buffer
// (httplib reads request lines one byte at a time).
class SocketStream final : public httplib::Stream {
public:
    SocketStream(socket_t sock, ms read_timeout, ms write_timeout,
                 Clock::time_point deadline = Clock::time_point::max())
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), deadline_(deadline),
          buf_(kReadBufferSize) {}

    // Waits for bytes no longer than the read time-out, and never past the
    // request's deadline.
    bool is_readable() const override {
        ms wait = read_timeout_;
        if (deadline_ != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<ms>(deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            wait = std::min(wait, left);
        }
        return poll_one(sock_, POLLIN, wait) > 0;
    }

    enum class Head { Complete, TooLarge, Closed, TimedOut };
    // Reads until the blank line that ends the head, into the buffer that
    // read() then serves from. Bytes after the head (the body's start) stay
    // buffered too.
    Head read_head(Clock::time_point until) {
        off_ = len_ = 0;
        for (;;) {
            std::string_view have(buf_.data(), len_);
            auto end = have.find("\r\n\r\n");
            std::size_t scan = end == std::string_view::npos ? have.size() : end;
            std::size_t lines = 0;
            for (std::size_t i = 0; i < scan; ++i) lines += have[i] == '\n';
            if (lines > kMaxHeadLines) return Head::TooLarge;
            if (end != std::string_view::npos) {
                head_size_ = end + 4;
                return end + 4 > kMaxHeadBytes ? Head::TooLarge : Head::Complete;
            }
            if (len_ >= buf_.size()) return Head::TooLarge;
            auto left = std::chrono::duration_cast<ms>(std::min(until, deadline_) - Clock::now());
            if (left.count() <= 0) return Head::TimedOut;
            // Silent for the read time-out, or past the deadline: given up.
            if (poll_one(sock_, POLLIN, std::min(left, read_timeout_)) <= 0) return Head::TimedOut;
            ssize_t n = recv_some(buf_.data() + len_, buf_.size() - len_);
            if (n <= 0) return Head::Closed;
            len_ += static_cast<size_t>(n);
        }
    }
    std::string_view head() const { return std::string_view(buf_.data(), head_size_); }
    // Reads on until `total` bytes (head and body) are buffered, the buffer
    // is full, or `until` passes. True when `total` bytes are in.
    bool read_more(std::size_t total, Clock::time_point until) {
        while (len_ < total && len_ < buf_.size()) {
            auto left = std::chrono::duration_cast<ms>(std::min(until, deadline_) - Clock::now());
            if (left.count() <= 0 || poll_one(sock_, POLLIN, left) <= 0) break;
            ssize_t n = recv_some(buf_.data() + len_, buf_.size() - len_);
            if (n <= 0) break;
            len_ += static_cast<size_t>(n);
        }
        return len_ >= total;
    }
    std::size_t buffered_after_head() const { return len_ - head_size_; }
    bool is_writable() const override { return poll_one(sock_, POLLOUT, write_timeout_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (off_ < len_) {
            size_t n = std::min(size, len_ - off_);
            std::memcpy(ptr, buf_.data() + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        off_ = len_ = 0;
        if (size >= buf_.size()) return recv_some(ptr, size);
        ssize_t n = recv_some(buf_.data(), buf_.size());
        if (n <= 0) return n;
        len_ = static_cast<size_t>(n);
        size_t give = std::min(size, len_);
        std::memcpy(ptr, buf_.data(), give);
        off_ = give;
        return static_cast<ssize_t>(give);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, kSendFlags);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        sock_len len = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            ip = address_text(addr);
            port = address_port(addr);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        sock_len len = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            ip = address_text(addr);
            port = address_port(addr);
        }
    }

    socket_t socket() const override { return sock_; }

private:
    ssize_t recv_some(char* ptr, size_t size) {
        ssize_t n;
        do {
            n = ::recv(sock_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    socket_t sock_;
    ms read_timeout_;
    ms write_timeout_;
    Clock::time_point deadline_;
    std::vector<char> buf_;
    size_t head_size_ = 0;
    size_t off_ = 0;
    size_t len_ = 0;
};

// Closes after the answer without resetting the connection: unread request
// bytes at close would make the kernel send a reset, and the client could lose
// the answer (a 413 to a client still sending its body, for one).
void close_gracefully(socket_t sock, ms timeout, std::uint64_t max_bytes) {
    ::shutdown(sock, kShutWrite);
    auto deadline = Clock::now() + timeout;
    std::vector<char> sink(kReadBufferSize);
    std::uint64_t drained = 0;
    while (drained <= max_bytes) {
        auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
        if (left.count() <= 0 || poll_one(sock, POLLIN, left) <= 0) break;
        auto n = ::recv(sock, sink.data(), sink.size(), 0);
        if (n <= 0) break;
        drained += static_cast<std::uint64_t>(n);
    }
    close_sock(sock);
}

void close_now(socket_t sock) {
    ::shutdown(sock, kShutBoth);
    close_sock(sock);
}

bool head_has(std::string_view head, std::string_view name, std::string* value = nullptr) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        if (head.size() - pos < name.size() + 1) return false;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(head[pos + i])) == name[i];
        if (!same || head[pos + name.size()] != ':') continue;
        if (value) {
            auto end = head.find("\r\n", pos);
            *value = std::string(head.substr(pos + name.size() + 1, end - pos - name.size() - 1));
        }
        return true;
    }
    return false;
}

// The body length a head announces: 0 without Content-Length, nothing for
// a chunked body or a length that is not a number.
std::optional<std::uint64_t> announced_body(std::string_view head) {
    if (head_has(head, "transfer-encoding")) return std::nullopt;
    std::string length;
    if (!head_has(head, "content-length", &length)) return 0;
    std::size_t i = 0;
    while (i < length.size() && length[i] == ' ') ++i;
    std::uint64_t n = 0;
    bool digits = false;
    for (; i < length.size() && length[i] >= '0' && length[i] <= '9'; ++i) {
        digits = true;
        if (n > (1ull << 40)) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(length[i] - '0');
    }
    if (!digits) return std::nullopt;
    return n;
}

std::string plain_answer(int status, const char* reason, const std::string& server, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + kJsonContentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nServer: " + server +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

struct ReceiverTransport::Impl : httplib::Server, std::enable_shared_from_this<ReceiverTransport::Impl> {
    Impl(TransportConfig cfg, TransportHandler h) : config(std::move(cfg)), handler(std::move(h)) {}

    void install() {
        set_payload_max_length(static_cast<size_t>(config.max_body_bytes));
        set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(config.tuning.read_timeout));
        set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(config.tuning.write_timeout));
        set_keep_alive_max_count(1);
        set_tcp_nodelay(true);
        // httplib's default sets SO_REUSEPORT, which would let a second
        // instance bind the same port and share its connections.
        set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        });
        // Everything but POST is answered before httplib would read a body.
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "POST") return HandlerResponse::Unhandled;
            respond(req, res, nullptr);
            return HandlerResponse::Handled;
        });
        Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            respond(req, res, &reader);
        });
        set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            auto answer = http_error_answer(500, "handler_failed");
            res.status = answer.status;
            res.headers.clear();
            res.set_content(answer.body, answer.content_type);
            res.set_header("Server", config.server_name);
        });
        std::weak_ptr<Impl> weak = weak_from_this();
        new_task_queue = [weak]() -> httplib::TaskQueue* { return new RequestThreads(weak.lock()); };
    }

    bool bind_listener() {
        bool ok;
        if (config.port == 0) {
            int p = bind_to_any_port(config.host);
            ok = p > 0;
            if (ok) bound_port = p;
        } else {
            ok = bind_to_port(config.host, config.port);
            if (ok) bound_port = config.port;
        }
        // httplib listens with a backlog of 5; a burst of clients deserves more.
        if (ok) ::listen(svr_sock_, kListenBacklog);
        return ok;
    }

    void close_listener() {
        socket_t s = svr_sock_.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) close_now(s);
    }

    void respond(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // Another user's process shares the loopback interface: it gets the
        // fixed refusal, before any body byte is read.
        if (config.other_user_answer && !peer_is_same_user(t_sock)) {
            send_answer(res, *config.other_user_answer);
            return;
        }
        ReceiverRequest r;
        r.method = req.method;
        r.target = req.target;
        r.client_ip = req.remote_addr;
        r.headers.reserve(req.headers.size());
        for (const auto& [k, v] : req.headers) {
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.emplace_back(k, v);
        }
        if (t_body && t_body->content_encoding) r.headers.emplace_back("Content-Encoding", *t_body->content_encoding);
        if (reader) {
            r.read_body = [reader, padding = config.body_padding](std::uint64_t n, std::string& out) {
                out.clear();
                // Reserved whole once, with the padding a parser may need, so it needs no copy.
                const std::size_t want = static_cast<std::size_t>(n) + padding;
                if (want > out.capacity()) {
                    out.reserve(want);
                    platform::advise_large_pages(out.data(), out.capacity());
                }
                bool ok = (*reader)([&out, n](const char* data, size_t len) {
                    if (out.size() + len > n) return false;
                    out.append(data, len);
                    return true;
                });
                bool complete = ok && out.size() == n;
                if (complete && t_body) t_body->consumed = true;
                return complete;
            };
        }
        ReceiverResponse answer;
        try {
            answer = handler(r);
        } catch (...) {
            log_swallowed_exception("Ignored failure in close_now");
            answer = http_error_answer(500, "handler_failed");
        }
        send_answer(res, std::move(answer));
    }

    void send_answer(httplib::Response& res, ReceiverResponse answer) {
        res.status = answer.status;
        res.body = std::move(answer.body);
        if (!answer.content_type.empty()) res.set_header("Content-Type", answer.content_type);
        res.set_header("Server", config.server_name);
    }

    // Request preparation before routing: the protocol reads exactly
    // Content-Length raw bytes and answers uncompressed, whole bodies.
    static void prepare(httplib::Request& req) {
        if (t_body) {
            auto length = req.get_header_value("Content-Length");
            t_body->declared = req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
            // httplib would inflate it itself, without our caps; the
            // dispatcher does, after checking the header token.
            if (req.has_header("Content-Encoding")) t_body->content_encoding = req.get_header_value("Content-Encoding");
        }
        // httplib would parse multipart bodies itself; the protocol hands on bytes.
        if (req.is_multipart_form_data()) req.headers.erase("Content-Type");
        req.headers.erase("Transfer-Encoding");
        req.headers.erase("Content-Encoding");
        req.headers.erase("Accept-Encoding");
        req.ranges.clear();
    }

    bool process_and_close_socket(socket_t sock) override {
        switch (t_mode) {
        case ConnectionMode::Drop:
            close_now(sock);
            return true;
        case ConnectionMode::Refuse:
        case ConnectionMode::Serve:
            break;
        }
        const auto accepted = Clock::now();
        const auto deadline = accepted + config.tuning.request_deadline;
        // Threads waiting for slow clients may take all but a few places;
        // the last ones serve only requests that arrive whole at once.
        // Beyond the bound (the refusal threads), too, a request that arrives
        // whole is served; the others are answered 503.
        bool reserved_only = t_mode == ConnectionMode::Refuse;
        if (!reserved_only) {
            std::lock_guard lock(pool_mutex);
            const std::size_t keep = std::min(config.tuning.reserved_threads, config.tuning.max_request_threads - 1);
            if (incomplete >= config.tuning.max_request_threads - keep) reserved_only = true;
            else ++incomplete;
        }
        bool counted = !reserved_only;
        auto done_waiting = [&] {
            if (!counted) return;
            counted = false;
            std::lock_guard lock(pool_mutex);
            --incomplete;
        };
        bool closed = false;
        bool got_request = false;
        BodyNotes body;
        t_body = &body;
        t_sock = sock;
        {
            SocketStream stream(sock, config.tuning.read_timeout, config.tuning.write_timeout, deadline);
            auto head = stream.read_head(reserved_only ? std::min(deadline, accepted + kReservedWait)
                                                       : std::min(deadline, accepted + config.tuning.head_deadline));
            std::optional<std::string> early;
            if (head == SocketStream::Head::TooLarge) {
                early = plain_answer(431, "Request Header Fields Too Large", config.server_name,
                                     http_error_answer(431, "headers_too_large").body);
            } else if (head == SocketStream::Head::Complete) {
                // A client may send the body a moment after the head; a small
                // one is waited for as long as the head was.
                auto length = announced_body(stream.head());
                bool whole = length && *length <= stream.buffered_after_head();
                if (!whole && reserved_only && length && stream.head().size() + *length <= kReadBufferSize) {
                    whole = stream.read_more(stream.head().size() + static_cast<std::size_t>(*length),
                                             std::min(deadline, accepted + kReservedWait));
                }
                if (whole) done_waiting();
                else if (reserved_only)
                    early = plain_answer(503, "Service Unavailable", config.server_name,
                                         http_error_answer(503, "busy").body);
            } else if (head == SocketStream::Head::TimedOut && reserved_only) {
                early = plain_answer(503, "Service Unavailable", config.server_name, http_error_answer(503, "busy").body);
            }
            if (early || head != SocketStream::Head::Complete) {
                done_waiting();
                t_body = nullptr;
                t_sock = INVALID_SOCKET;
                if (!early) {
                    close_now(sock);  // idle, slow or gone: nothing to answer
                    return true;
                }
                stream.write(early->data(), early->size());
                close_gracefully(sock, kLingerAfterAnswer, kMaxHeadBytes * 4);
                return true;
            }
            try {
                process_request(stream, true, closed, [&got_request](httplib::Request& req) {
                    got_request = true;
                    prepare(req);
                });
            } catch (...) {
                // The connection is closed below either way.
            }
        }
        done_waiting();
        t_body = nullptr;
        t_sock = INVALID_SOCKET;
        if (!got_request) {
            close_now(sock);  // idle or unreadable client: nothing to answer
            return true;
        }
        // Request bytes we did not read (a refused body, or bytes sent without
        // a length) must be drained, or the close would reset the connection
        // and the client could lose the answer. A client still sending a
        // refused body gets the read time-out to finish; any other client
        // has read its answer and closes at once, or is not waited for long.
        const bool unread_body = body.declared && !body.consumed;
        // Only a thread that holds a place in the pool gives it back while it
        // lingers; a refusal thread never held one.
        struct Lingering {
            Impl& self;
            bool counted;
            Lingering(Impl& s, bool holds_place) : self(s), counted(holds_place) {
                if (!counted) return;
                std::lock_guard lock(self.pool_mutex);
                ++self.lingering;
            }
            ~Lingering() {
                if (!counted) return;
                std::lock_guard lock(self.pool_mutex);
                --self.lingering;
            }
        } linger_mark(*this, t_mode == ConnectionMode::Serve);
        close_gracefully(sock, unread_body ? config.tuning.read_timeout : kLingerAfterAnswer,
                         config.max_body_bytes * 2 + kReadBufferSize);
        return true;
    }

    // Every connection gets a thread of its own at once: an idle worker when
    // one waits, a new thread otherwise (workers stay up to kWorkerIdle for
    // the next connection, which spares the thread start per request). At most
    // max_request_threads serve at once; up to max_refusal_threads more answer
    // 503; beyond that, connections are closed at once on the accepting thread.
    // An idle worker waits on its own slot; the most recently idle one gets
    // the next connection, so a few warm threads (stacks, allocator arenas)
    // serve a steady stream.
    struct IdleSlot {
        std::condition_variable cv;
        std::function<void()> task;
    };

    void enqueue_connection(std::function<void()> connection) {
        std::function<void()> fn = [this, connection = std::move(connection)] {
            connection();
            handled.fetch_add(1);
        };
        {
            std::unique_lock lock(pool_mutex);
            // Threads that only wait for a client to close after its answer
            // do not hold a place.
            if (busy - lingering < config.tuning.max_request_threads) {
                ++busy;
                if (!idle_slots.empty()) {
                    IdleSlot* slot = idle_slots.back();
                    idle_slots.pop_back();
                    slot->task = std::move(fn);
                    slot->cv.notify_one();
                    return;
                }
                lock.unlock();
                if (spawn_worker(fn)) return;
                lock.lock();
                --busy;
                pool_cv.notify_all();
            }
        }
        if (spawn_refusal(fn)) return;
        t_mode = ConnectionMode::Drop;
        fn();
        t_mode = ConnectionMode::Serve;
    }

    bool spawn_worker(std::function<void()>& first) {
        try {
            std::thread([self = shared_from_this(), task = first]() mutable {
                name_this_thread("receiver_req");
                t_mode = ConnectionMode::Serve;
                self->worker_loop(std::move(task));
            }).detach();
            return true;
        } catch (...) {
            log_swallowed_exception("Ignored failure in close_now");
            return false;
        }
    }

    void worker_loop(std::function<void()> task) {
        IdleSlot slot;
        std::unique_lock lock(pool_mutex);
        for (;;) {
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --busy;
            pool_cv.notify_all();
            if (closing) return;
            idle_slots.push_back(&slot);
            slot.cv.wait_for(lock, kWorkerIdle, [&] { return slot.task || closing; });
            if (slot.task) {
                task = std::move(slot.task);
                slot.task = nullptr;
                continue;
            }
            std::erase(idle_slots, &slot);
            return;
        }
    }

    bool spawn_refusal(std::function<void()>& fn) {
        std::size_t current = refusing.load();
        do {
            if (current >= config.tuning.max_refusal_threads) return false;
        } while (!refusing.compare_exchange_weak(current, current + 1));
        try {
            std::thread([self = shared_from_this(), task = fn]() {
                name_this_thread("receiver_busy");
                t_mode = ConnectionMode::Refuse;
                task();
                std::lock_guard lock(self->pool_mutex);
                self->refusing.fetch_sub(1);
                self->pool_cv.notify_all();
            }).detach();
            return true;
        } catch (...) {
            log_swallowed_exception("Ignored failure in close_now");
            refusing.fetch_sub(1);
            return false;
        }
    }

    // End of serving: idle workers leave; requests in flight get a short while.
    void drain_workers() {
        std::unique_lock lock(pool_mutex);
        closing = true;
        for (IdleSlot* slot : idle_slots) slot->cv.notify_one();
        pool_cv.notify_all();
        pool_cv.wait_for(lock, kShutdownWorkerWait, [&] { return busy == 0 && refusing.load() == 0; });
    }

    class RequestThreads final : public httplib::TaskQueue {
    public:
        explicit RequestThreads(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        void enqueue(std::function<void()> fn) override {
            if (impl_) impl_->enqueue_connection(std::move(fn));
        }
        void shutdown() override {
            if (impl_) impl_->drain_workers();
        }

    private:
        std::shared_ptr<Impl> impl_;
    };

    TransportConfig config;
    TransportHandler handler;
    int bound_port = 0;
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::size_t busy = 0;  // connections being served
    std::size_t incomplete = 0;  // of those, still waiting for their request
    std::size_t lingering = 0;   // of those, answered and waiting for the close
    std::vector<IdleSlot*> idle_slots;  // waiting workers, most recent last
    bool closing = false;
    std::atomic<std::size_t> refusing{0};
    std::atomic<std::uint64_t> handled{0};
    std::promise<void> serving_done;
    std::mutex control_mutex;
};

ReceiverTransport::ReceiverTransport(TransportConfig config, TransportHandler handler)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(handler))) {
    impl_->install();
    if (!impl_->bind_listener()) {
        std::string where = impl_->config.host + ":" + std::to_string(impl_->config.port);
        impl_->close_listener();
        throw ReceiverStartError("cannot bind " + where);
    }
}

ReceiverTransport::~ReceiverTransport() { stop(); }

int ReceiverTransport::port() const { return impl_->bound_port; }

void ReceiverTransport::start() {
    std::lock_guard lock(impl_->control_mutex);
    if (started_ || stopped_) return;
    started_ = true;
    serving_ = std::thread([impl = impl_]() {
        name_this_thread("localhost_receiver");
        try {
            impl->listen_after_bind();
        } catch (...) {
            log_swallowed_exception("Ignored failure in start");
        }
        impl->serving_done.set_value();
    });
}

void ReceiverTransport::stop(std::chrono::milliseconds wait) {
    std::lock_guard lock(impl_->control_mutex);
    if (stopped_) return;
    stopped_ = true;
    impl_->close_listener();
    if (!serving_.joinable()) return;
    auto done = impl_->serving_done.get_future();
    if (done.wait_for(wait) == std::future_status::ready && serving_.get_id() != std::this_thread::get_id()) {
        serving_.join();
    } else {
        // The thread holds its own reference to the server; let it finish alone.
        serving_.detach();
    }
}

bool ReceiverTransport::is_running() const { return impl_->is_running(); }

std::size_t ReceiverTransport::active_requests() const {
    std::lock_guard lock(impl_->pool_mutex);
    return impl_->busy;
}

std::uint64_t ReceiverTransport::connections_handled() const { return impl_->handled.load(); }

}  // namespace ludra
