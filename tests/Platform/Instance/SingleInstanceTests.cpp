#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// The relaunch: the holder offers its claim, and the copy it started takes it over; a third copy
// then finds the new one. Only a child of the holder, and only while the offer stands, may take
// it; a claim taken over by a copy that then ended is made again by the holder.
TEST(LinuxSingleInstance, TheClaimPassesToTheCopyTheHolderStartedOnlyWhileOffered) {
    testing::TemporaryDirectory root;
    const auto takeOver = [&](int reportFD, int goFD) {
        Copy copy(root.path());
        const auto other = copy.instance.claim();
        if (!other || !*other) return 1;
        if (!copy.instance.takeOver(**other)) return 2;
        if (copy.instance.claim() != std::nullopt) return 3;
        const char byte = 1;
        if (::write(reportFD, &byte, 1) != 1) return 4;
        // Holds the claim until told to end.
        char wait = 0;
        [[maybe_unused]] const auto ignored = ::read(goFD, &wait, 1);
        return 0;
    };
    // Forked before the holder's thread starts; each waits for its go.
    OtherProcess early(takeOver);
    OtherProcess successor(takeOver);
    OtherProcess third([&](int, int) {
        Copy copy(root.path());
        const auto other = copy.instance.claim();
        return other && *other && (*other)->pid == successor.pid() ? 0 : 1;
    });
    // A copy started by another copy than the holder: refused, and the holder keeps its claim.
    OtherProcess grandchild([&](int, int) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            Copy copy(root.path());
            const auto other = copy.instance.claim();
            if (!other || !*other) ::_exit(1);
            ::_exit(copy.instance.takeOver(**other) ? 2 : 0);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
        return WEXITSTATUS(status);
    });
    Copy holder(root.path());
    ASSERT_EQ(holder.instance.claim(), std::nullopt);

    // Nothing offered yet.
    early.go();
    EXPECT_EQ(early.exitCode(), 2);
    holder.instance.offerToChild();
    grandchild.go();
    EXPECT_EQ(grandchild.exitCode(), 0);
    // While the offer stands the holder is on its way out: a reopen waits for its end.
    EXPECT_EQ(exchange(root.path() / "duvela" / "instance.sock", "reopen\n"), "refused\n");

    successor.go();
    ASSERT_TRUE(successor.reported());
    const auto holdsNow = holder.instance.claim();
    ASSERT_TRUE(holdsNow && *holdsNow);
    EXPECT_EQ((*holdsNow)->pid, successor.pid());
    // A third copy finds the new holder.
    third.go();
    EXPECT_EQ(third.exitCode(), 0);

    // The new copy ends: the relaunch failed, and the holder makes its claim again.
    successor.go();
    EXPECT_EQ(successor.exitCode(), 0);
    EXPECT_EQ(holder.instance.keepClaim(), std::nullopt);
    EXPECT_EQ(exchange(root.path() / "duvela" / "instance.sock", "reopen\n"), "ok\n");
    holder.main.runUntilIdle();
    EXPECT_EQ(holder.received, std::vector{InstanceCommand::reopen});
}

// A copy that claims before its main queue exists keeps the commands it took, and hands them on,
// in order, once it has one.
TEST(LinuxSingleInstance, CommandsTakenBeforeTheQueueArriveOnceItIsGiven) {
    testing::TemporaryDirectory root;
    LinuxSingleInstance instance(root.path(), "duvela");
    ASSERT_EQ(instance.claim(), std::nullopt);
    const auto socket = root.path() / "duvela" / "instance.sock";
    EXPECT_EQ(exchange(socket, "reopen\n"), "ok\n");
    EXPECT_EQ(exchange(socket, "quit-for-switch\n"), "ok\n");

    ManualMainQueue main;
    std::vector<InstanceCommand> received;
    instance.deliverCommands(main, [&](InstanceCommand c) { received.push_back(c); });
    EXPECT_EQ(exchange(socket, "reopen\n"), "ok\n");
    main.runUntilIdle();
    EXPECT_EQ(received, (std::vector{InstanceCommand::reopen, InstanceCommand::quitForSwitch,
                                     InstanceCommand::reopen}));
}

// Without a runtime folder named by the session, the claim lives in a folder of the user's own
// among the temporary files, made private; one that is not private is refused.
TEST(LinuxSingleInstance, WithoutARuntimeFolderAPrivateOneInTheTemporaryFolderServes) {
    testing::TemporaryDirectory temporary;
    struct Environment {
        std::optional<std::string> runtime, tmp;
        Environment() {
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime = v;
            if (const char* v = std::getenv("TMPDIR")) tmp = v;
        }
        ~Environment() {
            if (runtime)
                ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
            if (tmp)
                ::setenv("TMPDIR", tmp->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const auto own = temporary.path() / ("duvela-runtime-" + std::to_string(::geteuid()));

    const auto made = LinuxSingleInstance::runtimeFolderFromEnvironment();
    ASSERT_TRUE(made) << made.error().description();
    EXPECT_EQ(*made, own);
    struct stat facts {};
    ASSERT_EQ(::lstat(own.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    EXPECT_EQ(facts.st_uid, ::geteuid());
    EXPECT_EQ(LinuxSingleInstance::runtimeFolderFromEnvironment(), own);

    // Opened up, or put in its place as a link, it is no private folder.
    fs::permissions(own, fs::perms(0755));
    EXPECT_EQ(LinuxSingleInstance::runtimeFolderFromEnvironment(),
              std::unexpected(InstanceError{Kind::unsafeFolder}));
    fs::remove(own);
    fs::create_directory(temporary.path() / "elsewhere");
    fs::permissions(temporary.path() / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(temporary.path() / "elsewhere", own);
    EXPECT_EQ(LinuxSingleInstance::runtimeFolderFromEnvironment(),
              std::unexpected(InstanceError{Kind::unsafeFolder}));

    // The session's own folder wins wherever it is named.
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(LinuxSingleInstance::runtimeFolderFromEnvironment(), fs::path("/run/user/4242"));
}

TEST(InstanceCommand, WireNamesGoBothWays) {
    for (const auto command : {InstanceCommand::reopen, InstanceCommand::quitForSwitch,
                               InstanceCommand::check, InstanceCommand::takeOver})
        EXPECT_EQ(parseInstanceCommand(wireName(command)), command);
    EXPECT_EQ(parseInstanceCommand("quit"), std::nullopt);
}

}  // namespace
}  // namespace duvela::platform
