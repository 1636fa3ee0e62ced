// The stream server's Bonjour service as a browser sees it, against a real avahi-daemon: run by
// scripts/test-net-avahi inside a network namespace with a private system bus.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DuvelaMacCore/Transport/StreamServer.h"
#include "tests/support/NetLoopback.h"

extern char** environ;

namespace duvela {
namespace {

pid_t spawn(const std::vector<std::string>& arguments, int outputFd = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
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

TEST(StreamServerBonjour, BrowsersSeeTheServiceWithItsIdVersionAndFirewallFlag) {
    const char* conf = std::getenv("DUVELA_AVAHI_CONF");
    if (conf == nullptr)
        GTEST_SKIP() << "needs the namespace and private bus of scripts/test-net-avahi";
    pid_t daemon = spawn({"avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                          "--no-rlimits", "--no-proc-title"});
    ASSERT_GT(daemon, 0);

    StreamServer::Options options;
    options.linkSecrets = {Bytes(32, 1)};
    options.bonjourName = "Duvela Stream";
    options.macID = "MAC-STREAM-1";
    options.deviceVerifier = [](const std::string&) {
        return StreamServer::DeviceLookup::unknown();
    };
    auto server = StreamServer::make(options, RunLogger::disabled("bonjour"));
    testing::Recorder recorder;
    std::optional<std::string> registered;
    server->onServiceRegistered = [&](const std::string& name) {
        recorder.update([&] { registered = name; });
    };
    server->setFirewallFlag(true);
    ASSERT_TRUE(server->start().has_value());
    ASSERT_TRUE(recorder.waitUntil([&] { return registered.has_value(); },
                                   std::chrono::milliseconds(20000)));
    std::string seen;
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        seen = browse("_duvela._tcp");
        found = seen.find("\"id=MAC-STREAM-1\"") != std::string::npos &&
                seen.find("\"pv=1\"") != std::string::npos &&
                seen.find("\"fw=1\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << seen;
    EXPECT_NE(seen.find(fmt::format(";{};", *server->boundTCPPort())), std::string::npos) << seen;

    // The flag cleared: the running service is advertised again without "fw".
    server->setFirewallFlag(false);
    bool updated = false;
    for (int attempt = 0; attempt < 20 && !updated; ++attempt) {
        seen = browse("_duvela._tcp");
        updated = seen.find("\"id=MAC-STREAM-1\"") != std::string::npos &&
                  seen.find("fw=") == std::string::npos;
    }
    EXPECT_TRUE(updated) << seen;
    server->stop("macStopped");
    server.reset();
    stopProcess(daemon);
}

}  // namespace
}  // namespace duvela
