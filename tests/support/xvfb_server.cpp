// SPDX-License-Identifier: MIT
#include "tests/support/xvfb_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

namespace ludra::test {

// Runs an Xvfb server for tests that need an X display and learns its display number by polling
// its log. Where /usr/bin/Xvfb does not exist nothing is started, and without a number within ten
// seconds display_ is left unset; neither case throws.
XvfbServer::XvfbServer(const std::string& screen) {
    const std::filesystem::path exe = "/usr/bin/Xvfb";
    std::error_code ec;
    if (!std::filesystem::exists(exe, ec)) return;
    const auto log = dir_.path() / "xvfb.log";
    // -displayfd picks a free display and writes its number to standard output.
    server_ = std::make_unique<ChildProcess>(
        exe, std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::optional<std::string>>{}, log);
    wait_until(
        [&] {
            // The log also receives the server's messages, so each poll rereads it from the start
            // and looks for a finished line made of digits only.
            const std::string text = read_text(log);
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t end = text.find('\n', start);
                if (end == std::string::npos) return false;  // a line still being written
                const std::string line = text.substr(start, end - start);
                start = end + 1;
                if (!line.empty() && std::all_of(line.begin(), line.end(),
                                                 [](unsigned char c) { return std::isdigit(c); })) {
                    // A line "99" becomes the display name ":99".
                    display_ = ":" + line;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
}

XvfbServer::~XvfbServer() {
    if (server_ && server_->running()) {
        // SIGTERM first, so the server can end in its own way; SIGKILL follows only after five
        // seconds.
        server_->terminate();
        if (!server_->wait(std::chrono::seconds(5))) server_->kill();
    }
}

}  // namespace ludra::test
