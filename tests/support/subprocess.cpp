// SPDX-License-Identifier: MIT
#include "tests/support/subprocess.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ludra::test {

// Starts a program with fork and exec and follows it to its end. status_ stays empty until waitpid
// has collected the child, and waiting, signalling and the running check all consult it first. The
// destructor kills a child that is still running and then waits for it, so that it does not
// outlive its test.
std::filesystem::path program_path() {
    const char* b = std::getenv("LUDRA_BUILD_DIR");
    if (!b) throw std::runtime_error("LUDRA_BUILD_DIR is not set");
    return std::filesystem::path(b) / "bin" / "claude-ludra";
}

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& log_file) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        // Output and error share one descriptor in append mode, so their writes follow each other
        // in the log instead of overwriting.
        int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> argv;
        std::string exe_s = exe.string();
        argv.push_back(exe_s.data());
        // execv wants writable char pointers, so the arguments are copied; the copies must live
        // until the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe_s.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait(std::chrono::seconds(5));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be collected only once, so later calls answer from the stored status.
    if (status_) return status_;
    bool done = wait_until(
        [&] {
            int st = 0;
            pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
            if (r == static_cast<pid_t>(pid_)) {
                // Death by signal is reported as a shell does: SIGKILL, signal 9, gives 137. An
                // exit status of 127 can also mean that execv failed.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            return false;
        },
        timeout);
    if (!done) return std::nullopt;
    return status_;
}

void ChildProcess::terminate() {
    // After the child is collected its pid may belong to another process, so no signal is sent
    // then.
    if (!status_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}
void ChildProcess::kill() {
    if (!status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}
bool ChildProcess::running() {
    if (status_) return false;
    return !wait(std::chrono::milliseconds(0)).has_value();
}

}  // namespace ludra::test
