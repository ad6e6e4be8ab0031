// SPDX-License-Identifier: MIT
#include "core/platform/process_launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts programs that run on independently of this process. Both start_detached and
// open_in_default_browser go through spawn, which builds the argument and environment arrays,
// detaches the child from our terminal and standard streams, and passes its pid to reap_later. A
// failed start leaves spawn as an exception, which open_in_default_browser turns into false.
extern char** environ;

namespace ludra::platform {

namespace {

// The result points into the strings of items, so that vector must outlive it and stay unchanged.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reaps the child when it ends, so no zombie stays behind while we run.
void reap_later(pid_t pid) {
    // One detached thread per child blocks in waitpid and drops the exit status, so other code
    // cannot rely on waiting for these pids. EINTR just means waiting again.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

pid_t spawn(const std::string& file, bool search_path, std::vector<std::string> argv, std::vector<std::string> env,
            const std::filesystem::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Opening onto 0, 1 and 2 replaces the inherited streams, so the child neither reads our input
    // nor mixes its output into ours.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Runs in the child, so our own working directory does not change.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // A session of its own: no terminal, and a signal to ours does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    // posix_spawn returns its error code instead of setting errno, which is why rc goes to
    // strerror below. The p variant looks the name up in PATH.
    int rc = search_path ? ::posix_spawnp(&pid, file.c_str(), &actions, &attr, args.data(), envp.data())
                         : ::posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(file + ": " + std::strerror(rc));
    reap_later(pid);
    return pid;
}

}  // namespace

long start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd) {
    // By convention the first argument is the program itself; callers pass only what follows it.
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(exe.string(), false, std::move(argv), env, cwd);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

bool open_in_default_browser(const std::string& url) {
    const char* custom = std::getenv("LUDRA_OPEN_URL_COMMAND");
    // The whole value is taken as one program name, without a shell, so a command with options in
    // it is not split.
    const std::string opener = custom && *custom ? custom : "xdg-open";
    try {
        // Success means only that the opener started; its exit status is not seen here.
        spawn(opener, true, {opener, url}, current_environment(), {});
        return true;
    } catch (const std::exception&) {
        return false;  // the caller tells the user
    }
}

}  // namespace ludra::platform
