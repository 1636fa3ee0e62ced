#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Process/ProcessRunner.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

using Status = ProcessResult::Status;

ProcessOptions quick(std::uint64_t timeoutMs = 10'000, std::size_t cap = 1 << 20) {
    ProcessOptions options;
    options.timeoutNs = timeoutMs * 1'000'000;
    options.maxOutputBytes = cap;
    options.terminateGraceNs = 100'000'000;
    return options;
}

void expectReaped(pid_t pid) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Whether the process is gone or only waits for its parent to collect it.
bool isNotRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A process killed by a signal from another is gone only once the kernel has run its exit, which
// a loaded machine can put off for a while after the kill returned: wait for it, within a limit.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!isNotRunning(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(LinuxProcessRunner, PassesArgumentsAsTheyAreAndReportsTheExit) {
    LinuxProcessRunner runner;
    const auto printed =
        runner.run({"/usr/bin/printf", "%s|", "a b", "$(touch x)", "*", ""}, quick());
    EXPECT_TRUE(printed.exitedCleanly());
    EXPECT_EQ(printed.output, "a b|$(touch x)|*||");
    expectReaped(printed.pid);

    const auto failed = runner.run({"/bin/sh", "-c", "echo partial; exit 3"}, quick());
    EXPECT_EQ(failed.status, Status::exited);
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.output, "partial\n");

    const auto killed = runner.run({"/bin/sh", "-c", "kill -USR1 $$"}, quick());
    EXPECT_EQ(killed.status, Status::signalled);
    EXPECT_EQ(killed.code, SIGUSR1);

    // Standard input is empty; standard error goes nowhere.
    const auto quiet = runner.run({"/bin/sh", "-c", "cat; echo err >&2"}, quick());
    EXPECT_TRUE(quiet.exitedCleanly());
    EXPECT_EQ(quiet.output, "");
}

TEST(LinuxProcessRunner, AProgramThatCannotStartIsALaunchFailure) {
    testing::TemporaryDirectory temp;
    const auto plain = temp.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho no\n";
    LinuxProcessRunner runner;
    struct Case {
        std::vector<std::string> argv;
        int code;
    };
    const std::vector<Case> cases{
        {{(temp.path() / "missing").string()}, ENOENT},
        {{plain.string()}, EACCES},
        {{"sh", "-c", "true"}, ENOENT},  // no search of PATH
        {{}, EINVAL},
    };
    for (const auto& c : cases) {
        const auto result = runner.run(c.argv, quick());
        EXPECT_EQ(result.status, Status::launchFailed);
        EXPECT_EQ(result.code, c.code) << (c.argv.empty() ? "" : c.argv.front());
    }
}

TEST(LinuxProcessRunner, ALargeOutputIsDrainedAndCapped) {
    LinuxProcessRunner runner;
    const std::vector<std::string> megabyte{"/bin/sh", "-c", "head -c 1048576 /dev/zero"};
    const auto whole = runner.run(megabyte, quick(10'000, 2 << 20));
    EXPECT_TRUE(whole.exitedCleanly());
    EXPECT_EQ(whole.output.size(), 1u << 20);
    EXPECT_FALSE(whole.outputTruncated);

    const auto capped = runner.run(megabyte, quick(10'000, 1000));
    EXPECT_TRUE(capped.exitedCleanly());
    EXPECT_EQ(capped.output.size(), 1000u);
    EXPECT_TRUE(capped.outputTruncated);
}

TEST(LinuxProcessRunner, AProgramThatNeverEndsIsKilledWithWhatItStartedAndReaped) {
    testing::TemporaryDirectory temp;
    const auto childFile = temp.path() / "child";
    LinuxProcessRunner runner;
    // Ignores SIGTERM and leaves a child of its own running.
    const auto result = runner.run(
        {"/bin/sh", "-c",
         "trap '' TERM; sleep 1000 & echo $! > \"$1\"; echo started; while :; do sleep 1; done",
         "sh", childFile.string()},
        quick(3000));
    EXPECT_EQ(result.status, Status::timedOut);
    EXPECT_EQ(result.output, "started\n");
    expectReaped(result.pid);
    EXPECT_TRUE(isNotRunning(result.pid));
    pid_t child = 0;
    std::ifstream(childFile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(endsWithin(child, std::chrono::seconds(10)));

    // A program that prints without end is stopped the same way.
    const auto chatty = runner.run({"/usr/bin/yes"}, quick(1000, 4096));
    EXPECT_EQ(chatty.status, Status::timedOut);
    EXPECT_EQ(chatty.output.size(), 4096u);
    expectReaped(chatty.pid);
}

TEST(LinuxProcessRunner, NoOtherDescriptorReachesTheProgram) {
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaky, 0);
    LinuxProcessRunner runner;
    const auto listed = runner.run({"/bin/ls", "/proc/self/fd"}, quick());
    ::close(leaky);
    EXPECT_TRUE(listed.exitedCleanly());
    // 0, 1 and 2, and the descriptor ls lists the folder with.
    EXPECT_EQ(listed.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace duvela::platform
