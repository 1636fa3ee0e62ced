/*
 * Runs a child by fork and execvp with its standard output on a pipe, drains the pipe and only
 * then asks for the exit status. zipEntryNames splits such an output into lines.
 */
#include "tests/support/CommandOutput.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace duvela::testing {

std::optional<std::string> commandOutput(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int fds[2];
    // Both ends close on exec; only the copy dup2 makes on standard output stays open in the
    // program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[65536];
    // Reading comes before waitpid, since a program facing a full pipe would block and never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 127, from a failed execvp, ends here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::vector<std::string> zipEntryNames(const std::string& archive) {
    std::vector<std::string> names;
    const auto listing = commandOutput({"unzip", "-Z1", archive});
    // A failed unzip gives an empty list.
    if (!listing) return names;
    std::istringstream in(*listing);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

}  // namespace duvela::testing
