/*
 * Forks a child that enters its own mount namespace, runs the given function and sends its failure
 * text back through a pipe. The parent reads to the end of the pipe, reaps the child and combines
 * text and exit status into one result. A reserved exit status marks a missing namespace.
 */
#include "tests/support/PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace duvela::testing {

namespace {

constexpr int unavailableStatus = 77;

bool writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

bool enterNamespaces() {
    // Read before unshare, because an unmapped user namespace reports the overflow ids instead.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process may write gid_map only once setgroups is denied.
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
        if (!writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
    }
    // With shared propagation left on, mounts made by the body could reach the parent namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

PrivateMountsRun runWithPrivateMounts(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (!enterNamespaces()) ::_exit(unavailableStatus);
        const std::string failure = body();
        std::size_t done = 0;
        while (done < failure.size()) {
            const ssize_t n = ::write(fds[1], failure.data() + done, failure.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string failure;
    char buffer[4096];
    // Drained before waitpid: a child whose text overfills the pipe would block in write and never
    // exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        failure.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == unavailableStatus) return {};
    PrivateMountsRun run{true, failure};
    // This is the raw wait status: exit code 1 prints as 256, a SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.failure += " (the child ended with status " + std::to_string(status) + ")";
    return run;
}

}  // namespace duvela::testing
