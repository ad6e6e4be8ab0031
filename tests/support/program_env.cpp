// SPDX-License-Identifier: MIT
#include "tests/support/program_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ludra::test {

// Binds a temporary socket and reads back the number the system chose. The socket is closed before
// returning, so the port is not reserved and should be used soon.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to pick an unused port.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    // Thrown only after the close, so a failure does not leak the descriptor.
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

// Keeps the program's directories under root, without creating them, and picks a new receiver port
// on each call. Entries with nullopt carry no value, unlike an empty string.
ProgramEnv program_env(const fs::path& root, const std::string& display) {
    ProgramEnv env = {
        {"LOCALAPPDATA", (root / "local").string()},
        {"Claude_Ludra_DATA_DIR", (root / "data").string()},
        {"SAVE_DIRECTORY", (root / "saves").string()},
        {"HOME", (root / "home").string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"LANGUAGE", "en"},
        {"OUTPUT_FORMATS", std::nullopt},
        {"LUDRA_LOCAL_RECEIVER_PORT", std::to_string(free_loopback_port())},
        {"LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION", "1"},
        {"LUDRA_SKIP_EXTENSION_SETUP_PROMPT", "1"},
        {"IMAGE_EMBED_MODE", "mark"},
    };
    // Without a display Qt draws offscreen; with one it uses X11, and test mode is switched on
    // only then.
    if (display.empty()) {
        env["DISPLAY"] = std::nullopt;
        env["QT_QPA_PLATFORM"] = "offscreen";
    } else {
        env["DISPLAY"] = display;
        env["QT_QPA_PLATFORM"] = "xcb";
        env["LUDRA_TEST_MODE"] = "1";
    }
    return env;
}

// A missing directory gives an empty list. Dot files are skipped, but directories whose names
// start with a dot are still searched.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    // Directory iteration has no fixed order, so sorting lets tests compare lists directly.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ludra::test
