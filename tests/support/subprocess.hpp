// SPDX-License-Identifier: MIT
// Runs the real program as a child process for process-level tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ludra::test {

// Path of the built claude-ludra (from LUDRA_BUILD_DIR).
std::filesystem::path program_path();

// How long a test waits for the program to end once told to: a guard
// against a hang, not a time the program is held to (on a busy machine its
// end waits for a core like everything else).
inline constexpr std::chrono::milliseconds kProgramEndWait{60000};

class ChildProcess {
public:
    // Starts `exe` with `args`; `env` entries are added to (or, with an empty
    // optional, removed from) the current environment. Standard output and
    // error go to `log_file`.
    ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long pid() const { return pid_; }
    // Exit status, or none when it did not end in time (the child is then left running).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    bool running();

private:
    long pid_ = -1;
    std::optional<int> status_;
};

// Polls `pred` every 20 ms until it holds or the timeout passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        struct timespec ts {0, 20'000'000};
        nanosleep(&ts, nullptr);
    }
    return pred();
}

}  // namespace ludra::test
