/*
 * Runs one program to its end, collects its standard output up to a cap and enforces a deadline,
 * blocking the caller meanwhile. The child gets its own process group and a pipe; a wait loop
 * alternates between checking for its end and draining the pipe into the result. On a time-out the
 * group is asked to terminate, given a grace period and then killed. The child is reaped only
 * after the last signal, because its id must stay valid until then.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Platform/Process/ProcessRunner.h"

extern char** environ;

namespace duvela::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Frees the spawn settings on every return path of run(). Copies are ruled out because each would
// destroy the same settings again.
class Spawn {
  public:
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Whether the child has ended, without reaping it: until it is reaped its process id, and so its
// process group id, cannot be reused, so signalling the group stays safe.
bool hasEnded(pid_t pid) {
    // Zeroed because waitid with WNOHANG also succeeds while the child still runs; si_pid then
    // stays 0 and the comparison below fails.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

// Borrows the descriptor and the result; run() owns both and closes the pipe. Once end of file or
// a read error clears `open_`, the wait loop stops polling the pipe.
class Reader {
  public:
    Reader(int fd, std::size_t cap, ProcessResult& result) : fd_(fd), cap_(cap), result_(result) {}

    bool open() const { return open_; }
    int fd() const { return fd_; }

    // Reads what is there without blocking.
    void drain() {
        char buffer[64 * 1024];
        // Relies on the descriptor being non-blocking: EAGAIN is how the loop ends while the
        // writer is still there.
        while (open_) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) open_ = false;
                return;
            }
            if (n == 0) {
                open_ = false;
                return;
            }
            const auto size = static_cast<std::size_t>(n);
            // With a cap of 100, 90 bytes stored and 30 read, 10 are kept and the output is marked
            // truncated. The inner min keeps the subtraction from wrapping. Reading goes on past
            // the cap, since a full pipe would block the child.
            const std::size_t take = std::min(size, cap_ - std::min(cap_, result_.output.size()));
            result_.output.append(buffer, take);
            if (take < size) result_.outputTruncated = true;
        }
    }

  private:
    int fd_;
    std::size_t cap_;
    ProcessResult& result_;
    bool open_ = true;
};

// Waits until the child ends or the deadline passes, reading its output meanwhile. True when it
// ended.
bool pump(pid_t pid, int pidFD, Reader& reader, SteadyClock::time_point deadline) {
    for (;;) {
        // Checked before the deadline, so a child that ended just in time is not reported as timed
        // out.
        if (hasEnded(pid)) return true;
        const auto now = SteadyClock::now();
        if (now >= deadline) return false;
        // Rounded up: rounding down would turn the last fraction of a millisecond into a zero wait
        // and spin until the deadline.
        auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Without a process descriptor the end is noticed by looking again now and then.
        if (pidFD < 0) waitMs = std::min<long long>(waitMs, 10);
        pollfd fds[2];
        nfds_t count = 0;
        // A closed pipe is left out, because poll would report its hang-up at once on every round.
        if (reader.open()) fds[count++] = {reader.fd(), POLLIN, 0};
        if (pidFD >= 0) fds[count++] = {pidFD, POLLIN, 0};
        if (count == 0) {
            ::usleep(static_cast<useconds_t>(std::min<long long>(waitMs, 10) * 1000));
            continue;
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(waitMs, 1000)));
        if (ready < 0 && errno != EINTR) return hasEnded(pid);
        reader.drain();
    }
}

// `code` holds the signal number for a signalled child and the exit status otherwise.
ProcessResult::Status statusOf(int status, int& code) {
    if (WIFSIGNALED(status)) {
        code = WTERMSIG(status);
        return ProcessResult::Status::signalled;
    }
    code = WEXITSTATUS(status);
    return ProcessResult::Status::exited;
}

}  // namespace

ProcessResult LinuxProcessRunner::run(const std::vector<std::string>& argv,
                                      const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty() || argv.front().empty()) {
        result.code = EINVAL;
        return result;
    }
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) {
        result.code = errno;
        return result;
    }

    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec, but the duplicate made here is not, so it survives as the
    // program's standard output.
    posix_spawn_file_actions_adddup2(&spawn.actions, pipeFDs[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // No descriptor of this process beyond the three reaches the program, marked or not.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    // Blocked and ignored signals would carry over into the new program. An empty mask and default
    // handling let SIGTERM reach it whatever this process has set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is why
    // kill(-pid) below also reaches descendants that stay in the group.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(
        &spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // Takes argv[0] as a path, without a PATH search, and returns the error number directly
    // instead of setting errno.
    const int spawned = ::posix_spawn(&pid, argv.front().c_str(), &spawn.actions, &spawn.attributes,
                                      args.data(), environ);
    ::close(pipeFDs[1]);
    if (spawned != 0) {
        ::close(pipeFDs[0]);
        result.code = spawned;
        return result;
    }
    result.pid = pid;
    ::fcntl(pipeFDs[0], F_SETFL, ::fcntl(pipeFDs[0], F_GETFL) | O_NONBLOCK);
    // Negative where the kernel does not provide it; pump() then looks for the end every 10 ms at
    // most.
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    Reader reader(pipeFDs[0], options.maxOutputBytes, result);
    const auto start = SteadyClock::now();
    const auto deadline = start + std::chrono::nanoseconds(options.timeoutNs);
    bool timedOut = false;
    if (!pump(pid, pidFD, reader, deadline)) {
        timedOut = true;
        ::kill(-pid, SIGTERM);
        const auto grace = SteadyClock::now() + std::chrono::nanoseconds(options.terminateGraceNs);
        // The answer is ignored because SIGKILL follows either way; the unreaped child keeps the
        // group id from being reused.
        pump(pid, pidFD, reader, grace);
        // Also for what the program started and left behind in its group.
        ::kill(-pid, SIGKILL);
    }
    // Picks up what was written after the last round. A descendant still holding the pipe cannot
    // stall this, as the read does not block.
    reader.drain();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidFD >= 0) ::close(pidFD);
    ::close(pipeFDs[0]);

    result.status = statusOf(status, result.code);
    // Replaces only the status: a program ended by SIGTERM after the deadline reports timedOut
    // with code 15.
    if (timedOut) result.status = ProcessResult::Status::timedOut;
    return result;
}

}  // namespace duvela::platform
