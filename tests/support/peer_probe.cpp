// SPDX-License-Identifier: MIT
// A tiny client run as another user in tests: sends one raw HTTP request to
// 127.0.0.1:PORT and prints what came back, or tries to read a file.
//   peer_probe send PORT REQUEST   (REQUEST with \r\n already in it)
//   peer_probe read FILE           (exit 0 when readable, 3 when not)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        std::ifstream f(argv[2], std::ios::binary);
        std::string s;
        if (!f || !std::getline(f, s)) return 3;
        std::printf("%s\n", s.c_str());
        return 0;
    }
    if (argc != 4 || std::strcmp(argv[1], "send") != 0) return 2;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    std::string req = argv[3];
    for (std::size_t off = 0; off < req.size();) {
        auto n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
