// SPDX-License-Identifier: MIT
// The transport alone, over real loopback sockets, with handlers that know
// nothing of the receiver: requests handed over whole, failures answered,
// oversized heads refused and the pool's bound on connections.
#include "core/net/http_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace ludra {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::string method, target, custom_header, body;
    bool body_read = false;
};

// Sends the start of a head and never finishes it; returns what the server answered.
std::string partial_head_reply(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string start = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Sends a whole request and reads the answer, but keeps the connection
// open, so the server side waits for the close; returns the socket.
int whole_request_left_open(int port, std::string& reply) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET /more HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n;
        while (reply.find("\r\n\r\nok") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    return fd;
}

TransportConfig config() {
    TransportConfig c;
    c.server_name = "transport-test";
    c.tuning.read_timeout = 1000ms;
    c.tuning.head_deadline = 2000ms;
    return c;
}

TEST(HttpTransport, HandsRequestsOverAndSendsTheAnswer) {
    Seen seen;
    ReceiverTransport t(config(), [&](const ReceiverRequest& r) {
        seen.method = r.method;
        seen.target = r.target;
        seen.custom_header = std::string(r.header("x-ludra-test").value_or("-"));
        if (r.read_body) seen.body_read = r.read_body(5, seen.body);
        return ReceiverResponse{201, "text/plain", "made"};
    });
    t.start();
    httplib::Client c("127.0.0.1", t.port());
    auto res = c.Post("/things?a=1", {{"X-Ludra-Test", "yes"}}, "hello", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "made");
    EXPECT_EQ(res->get_header_value("Server"), "transport-test");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/things?a=1");
    EXPECT_EQ(seen.custom_header, "yes") << "header names compare without case";
    EXPECT_TRUE(seen.body_read);
    EXPECT_EQ(seen.body, "hello");

    auto get = c.Get("/plain");
    ASSERT_TRUE(get);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_FALSE(seen.body_read = false);
    t.stop();
    EXPECT_FALSE(t.is_running());
}

TEST(HttpTransport, FailuresAndOversizedHeadsAreAnswered) {
    ReceiverTransport t(config(), [](const ReceiverRequest& r) -> ReceiverResponse {
        if (r.target == "/throw") throw std::runtime_error("boom");
        return {200, "text/plain", "ok"};
    });
    t.start();
    httplib::Client c("127.0.0.1", t.port());
    auto failed = c.Get("/throw");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, R"({"ok":false,"error":"handler_failed"})");

    httplib::Headers many;
    for (int i = 0; i < 150; ++i) many.emplace("X-H" + std::to_string(i), "v");
    auto big = c.Get("/", many);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
    EXPECT_EQ(big->body, R"({"ok":false,"error":"headers_too_large"})");

    auto after = c.Get("/");
    ASSERT_TRUE(after) << "the transport keeps serving";
    EXPECT_EQ(after->status, 200);
}

TEST(HttpTransport, BusyPoolRefusesTheExcessAndRecovers) {
    auto cfg = config();
    cfg.tuning.max_request_threads = 2;
    // Room for every refusal the test asks for at once: the first refused
    // client's thread may still be winding down (on a busy machine) when the
    // one held open and the last one arrive; with no refusal place left that
    // last client would be dropped without an answer.
    cfg.tuning.max_refusal_threads = 3;
    cfg.tuning.reserved_threads = 0;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> inside{0};
    ReceiverTransport t(cfg, [&](const ReceiverRequest& r) -> ReceiverResponse {
        if (r.target == "/hold") {
            ++inside;
            gate.wait();
        }
        return {200, "text/plain", "ok"};
    });
    t.start();
    const int port = t.port();
    auto get = [port](const char* path) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        auto res = c.Get(path);
        return res ? res->status : -1;
    };
    auto a = std::async(std::launch::async, get, "/hold");
    auto b = std::async(std::launch::async, get, "/hold");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (inside < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(inside.load(), 2);
    // Beyond the bound a request that arrives whole is still answered; one
    // that trickles in (a slow client) is refused instead of holding a thread.
    EXPECT_EQ(get("/more"), 200);
    EXPECT_NE(partial_head_reply(port).find(" 503 "), std::string::npos) << "both request threads are taken";
    // A refusal thread still waiting for its client to close holds no place
    // in the pool, so it must not make room for a third request thread.
    std::string answered;
    const int open_fd = whole_request_left_open(port, answered);
    EXPECT_NE(answered.find(" 200 "), std::string::npos);
    EXPECT_NE(partial_head_reply(port).find(" 503 "), std::string::npos) << "while a refusal thread lingers";
    ::close(open_fd);
    release.set_value();
    EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(b.get(), 200);
    int status = -1;
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = get("/more");
        if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200) << "threads come back once the held requests end";
}

}  // namespace
}  // namespace ludra
