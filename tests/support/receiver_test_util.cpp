// SPDX-License-Identifier: MIT
#include "tests/support/receiver_test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <cctype>

namespace ludra::test {
namespace {

// Talks to a server on loopback through plain sockets, so that tests decide each byte sent and
// when the sending side closes. raw_exchange makes a whole round trip: connect, send, read to the
// end, parse. IdleConnection keeps one socket open across calls and shares the same connect, send
// and read helpers. A failed connection is carried as descriptor -1, which the callers check
// before using it. http_post and gzip only build bytes for these calls to send.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; without it SIGPIPE would end the test process.
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        // The deadline covers the whole read, so each poll gets only the time still left. A server
        // that trickles bytes cannot extend it, and what arrived before the deadline is still
        // returned.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Splits at the first blank line; without one, everything counts as head and the body stays empty.
// For "HTTP/1.1 200 OK" the three characters from offset 9 give status 200.
void parse_reply(const std::string& raw, RawReply& reply) {
    auto end = raw.find("\r\n\r\n");
    reply.head = raw.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    if (raw.starts_with("HTTP/1.") && raw.size() >= 12) reply.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = reply.head.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t next = reply.head.find("\r\n", pos + 2);
        // The head was cut before its final line break, so the last header has no following "\r\n"
        // and takes the rest of the string.
        std::string line = reply.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are stored in lower case, so "Content-Length: 5" is found as "content-length"
            // with value "5". When a name repeats, the last value wins.
            reply.headers[name] = value;
        }
        pos = next;
    }
}

}  // namespace

RawReply raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout, bool half_close) {
    RawReply reply;
    int fd = connect_loopback(port);
    if (fd < 0) return reply;
    reply.connected = true;
    // The result is not checked: a server may answer and close before it has taken the whole
    // request, and that answer is still read below.
    send_all(fd, request);
    // Ends only the sending direction: the server sees end of input while its reply can still come
    // back.
    if (half_close) ::shutdown(fd, SHUT_WR);
    parse_reply(read_until_close(fd, timeout), reply);
    ::close(fd);
    return reply;
}

IdleConnection::IdleConnection(int port) : fd_(connect_loopback(port)) {}

IdleConnection::~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool IdleConnection::send(std::string_view bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

bool IdleConnection::closed_by_server(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    // Peeking leaves the byte in place for read_all. Unread data therefore answers false, even if
    // the server closed right after sending it.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::string IdleConnection::read_all(std::chrono::milliseconds wait) {
    return fd_ < 0 ? std::string() : read_until_close(fd_, wait);
}

std::string http_post(int port, std::string_view target, std::string_view body,
                      std::optional<std::string> content_length, std::string_view extra_headers) {
    std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Without a given value the real body size is used. An empty string leaves the header out, and
    // other text is sent as it stands, so the announced length may differ from the body. Each line
    // in extra_headers must bring its own "\r\n".
    std::string cl = content_length.value_or(std::to_string(body.size()));
    if (!cl.empty()) req += "Content-Length: " + cl + "\r\n";
    req += std::string(extra_headers);
    req += "Content-Type: application/json\r\n\r\n";
    req += std::string(body);
    return req;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that a single deflate call with Z_FINISH can complete the
    // stream.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace ludra::test
