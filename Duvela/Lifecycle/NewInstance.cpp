#include "Duvela/Lifecycle/NewInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Runtime/DescriptorWatch.h"

extern char** environ;

namespace duvela::NewInstance {

namespace {

constexpr int childReadyFD = 3;

// One start under way: the read end, its watch, the time limit and the child.
struct Pending {
    // Weak: a task of the queue may hold this start.
    std::weak_ptr<platform::MainQueue> main;
    int readFD = -1;
    pid_t pid = 0;
    std::unique_ptr<platform::DescriptorWatch> watch;
    platform::Timer limit;
    Done done;
    bool finished = false;

    void finish(bool opened, std::optional<std::string> error) {
        if (finished) return;
        finished = true;
        limit.cancel();
        // The watch may be the caller: it goes, and the pipe with it, in a task of its own.
        auto ending =
            std::make_shared<std::unique_ptr<platform::DescriptorWatch>>(std::move(watch));
        const auto end = [ending, fd = readFD] {
            ending->reset();
            if (fd >= 0) close(fd);
        };
        if (auto queue = main.lock())
            queue->post(end);
        else
            end();
        readFD = -1;
        if (!opened && pid > 0) {
            // A copy that is not ready in time must not come up beside this one later.
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(opened, std::move(error));
    }
};

}  // namespace

void open(const std::shared_ptr<platform::MainQueue>& main, std::string program,
          std::vector<std::string> arguments, std::chrono::milliseconds limit, Done done) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        done(false, std::string("the pipe cannot be made: ") + std::strerror(errno));
        return;
    }
    // Out of the way of the descriptor the child gets, so that dup2 always clears close-on-exec.
    const int writeFD = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    if (writeFD < 0) {
        close(fds[0]);
        done(false, std::string("the pipe cannot be made: ") + std::strerror(errno));
        return;
    }

    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        if (std::string_view(*e).starts_with(std::string(readyVariable) + "=")) continue;
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(readyVariable) + "=" + std::to_string(childReadyFD));
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    for (auto& a : arguments) argvStrings.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeFD, childReadyFD);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(writeFD);
    if (spawned != 0) {
        close(fds[0]);
        done(false, "the new copy cannot be started: " + std::string(std::strerror(spawned)));
        return;
    }

    auto pending = std::make_shared<Pending>();
    pending->main = main;
    pending->readFD = fds[0];
    pending->pid = pid;
    pending->done = std::move(done);
    std::weak_ptr<Pending> weak = pending;
    // The watch and the timer hold the start; whichever ends it lets both go.
    pending->watch = main->watchReadable(pending->readFD, [pending] {
        if (pending->finished) return;
        char byte = 0;
        const auto got = read(pending->readFD, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got == 1) {
            pending->finish(true, std::nullopt);
        } else {
            pending->finish(false, "the new copy ended before it was ready");
        }
    });
    pending->limit = main->postAfter(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count()), [weak] {
            if (auto p = weak.lock()) p->finish(false, "the new copy was not ready in time");
        });
}

std::optional<pid_t> startedBy() {
    if (!std::getenv(std::string(readyVariable).c_str())) return std::nullopt;
    // The starter is the parent: the start is a child of the copy that relaunches.
    const pid_t parent = getppid();
    if (parent <= 1) return std::nullopt;
    return parent;
}

void reportReady() {
    const char* named = std::getenv(std::string(readyVariable).c_str());
    if (!named) return;
    const int fd = std::atoi(named);
    unsetenv(std::string(readyVariable).c_str());
    if (fd < 3) return;
    const char byte = 'R';
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

}  // namespace duvela::NewInstance
