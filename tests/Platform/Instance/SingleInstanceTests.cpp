#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Instance/LinuxSingleInstance.h"
#include "Platform/Instance/ScriptedSingleInstance.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Kind = InstanceError::Kind;

// A second copy: a forked process that waits for the test's go, runs `body` (which may wait for a
// further go on `goFD`) and exits with its answer (0 when every expectation held, else the number
// of the one that failed). Forked before the test's own copy starts its thread.
class OtherProcess {
  public:
    explicit OtherProcess(std::function<int(int reportFD, int goFD)> body) {
        if (::pipe(go_) != 0 || ::pipe(report_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            ::close(report_[0]);
            char byte = 0;
            if (::read(go_[0], &byte, 1) != 1) ::_exit(100);
            ::_exit(body(report_[1], go_[0]));
        }
        ::close(go_[0]);
        ::close(report_[1]);
    }
    ~OtherProcess() {
        ::close(go_[1]);
        ::close(report_[0]);
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    void go() {
        const char byte = 1;
        ASSERT_EQ(::write(go_[1], &byte, 1), 1);
    }
    // Waits for the byte the body writes on `reportFD`.
    bool reported() {
        char byte = 0;
        return ::read(report_[0], &byte, 1) == 1;
    }
    // Waits until the process has ended, without collecting it.
    void awaitEnd() {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    int exitCode() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    }

  private:
    int go_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct Copy {
    explicit Copy(const fs::path& root)
        : instance(root, "duvela", main, [this](InstanceCommand c) { received.push_back(c); }) {}
    ManualMainQueue main;
    std::vector<InstanceCommand> received;
    LinuxSingleInstance instance;
};

// What the socket answers to `text`: empty when it closes the connection without a word.
std::string exchange(const fs::path& socket, const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    std::string reply = "(no connection)";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        reply.clear();
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(text.size())) {
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

TEST(LinuxSingleInstance, TheSecondCopyFindsTheFirstAndItsCommandsArrive) {
    testing::TemporaryDirectory root;
    OtherProcess second([&](int, int) {
        Copy copy(root.path());
        const auto other = copy.instance.claim();
        if (!other || !*other) return 1;
        if ((*other)->pid != ::getppid()) return 2;
        if ((*other)->executable != fs::read_symlink("/proc/self/exe")) return 3;
        if (copy.instance.isTerminated(**other)) return 4;
        // Whoever answers on the socket must be the copy that holds the lock.
        if (copy.instance.send(OtherInstance{1, std::nullopt}, InstanceCommand::reopen) !=
            std::unexpected(InstanceError{Kind::unreachable}))
            return 5;
        if (!copy.instance.send(**other, InstanceCommand::reopen)) return 6;
        if (!copy.instance.send(**other, InstanceCommand::quitForSwitch)) return 7;
        return 0;
    });
    Copy first(root.path());
    ASSERT_EQ(first.instance.claim(), std::nullopt);
    ASSERT_EQ(first.instance.claim(), std::nullopt);  // held already
    struct stat facts {};
    ASSERT_EQ(::lstat((root.path() / "duvela").c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);

    second.go();
    EXPECT_EQ(second.exitCode(), 0);
    first.main.runUntilIdle();
    EXPECT_EQ(first.received,
              (std::vector{InstanceCommand::reopen, InstanceCommand::quitForSwitch}));
}

TEST(LinuxSingleInstance, TheHoldersEndIsSeenAndItsClaimPassesOn) {
    testing::TemporaryDirectory root;
    OtherProcess first([&](int reportFD, int goFD) {
        Copy copy(root.path());
        if (copy.instance.claim() != std::nullopt) return 1;
        const char byte = 1;
        if (::write(reportFD, &byte, 1) != 1) return 2;
        // Ends without cleaning up, as a crashed copy would: its socket stays behind.
        char wait = 0;
        [[maybe_unused]] const auto ignored = ::read(goFD, &wait, 1);
        ::_exit(0);
    });
    first.go();
    ASSERT_TRUE(first.reported());

    Copy second(root.path());
    const auto other = second.instance.claim();
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->pid, first.pid());
    EXPECT_FALSE(second.instance.isTerminated(**other));
    first.go();
    first.awaitEnd();
    EXPECT_TRUE(second.instance.isTerminated(**other));
    EXPECT_EQ(first.exitCode(), 0);

    ASSERT_EQ(second.instance.claim(), std::nullopt);
    EXPECT_EQ(exchange(root.path() / "duvela" / "instance.sock", "reopen\n"), "ok\n");
    second.main.runUntilIdle();
    EXPECT_EQ(second.received, std::vector{InstanceCommand::reopen});
}

TEST(LinuxSingleInstance, OnlyKnownCommandsFromTheSameUserAreTaken) {
    testing::TemporaryDirectory root;
    const bool asRoot = ::geteuid() == 0;
    const fs::path socket = root.path() / "duvela" / "instance.sock";
    OtherProcess stranger([&](int, int) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        // A foreign process gets no answer at all, and its command is dropped.
        return exchange(socket, "reopen\n").empty() ? 0 : 2;
    });
    Copy copy(root.path());
    ASSERT_EQ(copy.instance.claim(), std::nullopt);

    for (const auto* text : {"shutdown\n", "reopen now\n", "REOPEN\n", "\n"})
        EXPECT_EQ(exchange(socket, text), "refused\n") << text;
    // A check is answered and asks nothing of the running copy.
    EXPECT_EQ(exchange(socket, "check\n"), "ok\n");

    if (asRoot) {
        // Open the way to the socket so that only the check of the peer stands in between.
        fs::permissions(root.path(), fs::perms(0711));
        fs::permissions(root.path() / "duvela", fs::perms(0711));
        fs::permissions(socket, fs::perms(0666));
        stranger.go();
        EXPECT_EQ(stranger.exitCode(), 0);
    }
    copy.main.runUntilIdle();
    EXPECT_TRUE(copy.received.empty());

    // A copy on its way out refuses to reopen and says so when checked, so the asking copy waits
    // for its end; asked to quit for a switch, it is quitting anyway.
    copy.instance.markQuitting();
    EXPECT_EQ(exchange(socket, "reopen\n"), "refused\n");
    EXPECT_EQ(exchange(socket, "check\n"), "refused\n");
    EXPECT_EQ(exchange(socket, "quit-for-switch\n"), "ok\n");
    copy.main.runUntilIdle();
    EXPECT_EQ(copy.received, std::vector{InstanceCommand::quitForSwitch});
}

TEST(LinuxSingleInstance, RefusesAFolderThatIsNotPrivate) {
    testing::TemporaryDirectory root;
    fs::create_directory(root.path() / "shared");
    fs::permissions(root.path() / "shared", fs::perms(0755));
    fs::create_directory(root.path() / "private");
    fs::permissions(root.path() / "private", fs::perms(0700));
    fs::create_directory_symlink(root.path() / "private", root.path() / "linked");

    struct Case {
        std::optional<fs::path> runtime;
        std::string appId;
        Kind expected;
    };
    const Case cases[] = {
        {std::nullopt, "duvela", Kind::noRuntimeFolder},
        {fs::path("relative"), "duvela", Kind::noRuntimeFolder},
        {root.path(), "../x", Kind::noRuntimeFolder},
        {root.path(), "shared", Kind::unsafeFolder},
        {root.path(), "linked", Kind::unsafeFolder},
    };
    for (const auto& c : cases) {
        ManualMainQueue main;
        LinuxSingleInstance instance(c.runtime, c.appId, main, [](InstanceCommand) {});
        const auto claimed = instance.claim();
        ASSERT_FALSE(claimed) << c.appId;
        EXPECT_EQ(claimed.error().kind, c.expected) << c.appId;
        EXPECT_FALSE(claimed.error().description().empty());
    }
}

TEST(InstanceCommand, WireNamesGoBothWays) {
    for (const auto command :
         {InstanceCommand::reopen, InstanceCommand::quitForSwitch, InstanceCommand::check})
        EXPECT_EQ(parseInstanceCommand(wireName(command)), command);
    EXPECT_EQ(parseInstanceCommand("quit"), std::nullopt);
}

}  // namespace
}  // namespace duvela::platform
