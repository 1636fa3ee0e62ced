/*
 * Starts programs through posix_spawnp, which looks them up on PATH, and either hands back the pid
 * or collects what the program prints. A pid from startAvahiDaemon stays the caller's to end
 * through stopProcess, which also reaps it; browse reaps its own child before it returns.
 */
#include "tests/support/AvahiDaemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace duvela::testing {

namespace {

// Runs a program with an argument vector; returns its pid (or -1). Output goes to `outputFd`.
pid_t spawn(const std::vector<std::string>& arguments, int outputFd = -1) {
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which outlives the spawn call; the null pointer after
    // them ends the vector.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

pid_t startAvahiDaemon(const std::string& configuration) {
    return spawn({"avahi-daemon", "-f", configuration, "--no-drop-root", "--no-chroot",
                  "--no-rlimits", "--no-proc-title"});
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 500 looks 10 ms apart make the 5 s; waitpid gives 0 while the process still runs.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string browse(const std::string& type) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    // The parent's copy of the write end is closed next, or the read loop would never see end of
    // file.
    pid_t pid = spawn({"timeout", "10", "avahi-browse", "-rpt", type}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, count);
    ::close(pipeFds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return output;
}

}  // namespace duvela::testing
