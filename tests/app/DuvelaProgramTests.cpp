// The `duvela` program run as a user's session would run it, in a home of the test's own: a stop
// signal during a start-up that waits on something slow, the clearing of a display that a killed
// copy left on the X server, and the version it tells phones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/AppVersionText.h"
#include "DuvelaProtocol/DuvelaProtocolInfo.h"
#include "app/HostVersion.h"
#include "tests/support/KilledDisplayOwner.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela {
namespace {

using Clock = std::chrono::steady_clock;
using duvela::testing::runXTool;

// One run of the program with its standard error in a file; killed when the test ends early.
class Program {
  public:
    Program(const std::filesystem::path& home, const std::string& display) : home_(home) {
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            // No bus answers: the program goes on without the keyring and the system's events.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "DISPLAY=" + display,
        };
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = DUVELA_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto errors = (home / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    void signal(int number) { kill(pid_, number); }
    // The exit status once the program has ended within `limit`; none while it runs on.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        for (;;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            // A child's end has no descriptor to wait on here: look again shortly.
            poll(nullptr, 0, 5);
        }
    }
    std::string errors() const {
        std::ifstream in(home_ / "stderr");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path home_;
    pid_t pid_ = 0;
};

// A display that accepts connections and never answers them, as a hung X server does.
class SilentXServer {
  public:
    SilentXServer() {
        for (int number = 7000 + getpid() % 1000, tries = 0; tries < 200 && display_.empty();
             ++number, ++tries) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The abstract name that X clients on Linux try first.
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            std::copy(name.begin(), name.end(), address.sun_path + 1);
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                listen(fd, 4) == 0) {
                listener_ = fd;
                display_ = ":" + std::to_string(number);
            } else {
                close(fd);
            }
        }
    }
    ~SilentXServer() {
        if (client_ >= 0) close(client_);
        if (listener_ >= 0) close(listener_);
    }
    const std::string& display() const { return display_; }
    // Whether a client connected within `limit`.
    bool awaitClient(std::chrono::milliseconds limit) {
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }

  private:
    int listener_ = -1;
    int client_ = -1;
    std::string display_;
};

TEST(DuvelaProgram, AStopSignalEndsAStartUpThatWaitsOnAnXServerThatNeverAnswers) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        testing::TemporaryDirectory home;
        SilentXServer silent;
        ASSERT_FALSE(silent.display().empty());
        Program program(home.path(), silent.display());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(silent.awaitClient(std::chrono::seconds(30)));
        // Still waiting for the server's answer.
        ASSERT_FALSE(program.waitFor(std::chrono::milliseconds(0)));

        program.signal(number);
        const auto status = program.waitFor(std::chrono::milliseconds(1000));
        ASSERT_TRUE(status) << "still running a second after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(program.errors().find("duvela: stopped"), std::string::npos) << program.errors();
    }
}

class DuvelaProgramOnX : public duvela::testing::XServerTest {};

TEST_P(DuvelaProgramOnX, ADisplayThatAKilledCopyLeftIsRemovedAtStartAndLogged) {
    testing::TemporaryDirectory home;
    const auto left = testing::leaveDisplayOfKilledCopy(server->displayName(), "Duvela left");
    ASSERT_TRUE(left);

    // Nothing is paired: the start ends early, but only after the desktop is cleared.
    Program program(home.path(), server->displayName());
    ASSERT_TRUE(program.started());
    const auto status = program.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(program.errors().find("no phone is paired yet"), std::string::npos)
        << program.errors();

    const auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
    std::vector<nlohmann::json> removed;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(home.path() / "state" / "duvela")) {
        std::ifstream in(entry.path());
        for (std::string line; entry.is_regular_file() && std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "display_abandoned_removed")
                removed.push_back(j);
        }
    }
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["display"], *left);
    EXPECT_EQ(removed[0]["name"], "Duvela left");
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, DuvelaProgramOnX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

TEST(DuvelaProgram, ItsVersionIsOneAPhoneKeeps) {
    const auto text = AppVersionText::make(HostVersion::shortVersion(), HostVersion::build());
    ASSERT_TRUE(text);
    EXPECT_EQ(DuvelaProtocolInfo::cleanAppVersion(text), text);
}

}  // namespace
}  // namespace duvela
