// Running an external program and reading what it prints. The one way this program starts other
// programs: an argument vector whose first element is the program's path (no shell, no search of
// PATH), standard input and standard error on the null device, standard output read while the
// program runs so that a chatty program never blocks on a full pipe. At the deadline the program
// and everything it started in its process group get SIGTERM, then SIGKILL after a grace period;
// the program is always reaped. `run` blocks its thread; any thread may call it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace duvela::platform {

struct ProcessOptions {
    std::uint64_t timeoutNs = 3'000'000'000;
    // Output past this is read and dropped.
    std::size_t maxOutputBytes = 1 << 20;
    // Between SIGTERM and SIGKILL.
    std::uint64_t terminateGraceNs = 500'000'000;
};

struct ProcessResult {
    enum class Status {
        exited,        // `code` is the exit status
        signalled,     // `code` is the signal
        timedOut,      // ended by this runner at the deadline
        launchFailed,  // `code` is the errno of the start
    };
    Status status = Status::launchFailed;
    int code = 0;
    std::string output;
    bool outputTruncated = false;
    pid_t pid = -1;  // the process that ran, reaped when `run` returns

    bool exitedCleanly() const { return status == Status::exited && code == 0; }
};

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::vector<std::string>& argv,
                              const ProcessOptions& options) = 0;
};

class LinuxProcessRunner final : public ProcessRunner {
  public:
    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override;
};

}  // namespace duvela::platform
