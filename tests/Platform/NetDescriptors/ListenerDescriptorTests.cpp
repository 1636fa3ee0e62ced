// A TCP listener whose process has no descriptor left: it must not spin on the failing accept,
// and must take the waiting connections once descriptors are back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "Platform/Net/Listener.h"
#include "tests/support/NetLoopback.h"

namespace duvela::platform {
namespace {

// Process CPU time in seconds, every thread included.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

class Client {
  public:
    Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {}
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void connectTo(std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

  private:
    int fd_;
};

TEST(ListenerOutOfDescriptors, AcceptingPausesInsteadOfSpinningAndResumesLater) {
    auto server = AsioSerialQueue::create("test.accept");
    auto listener = *makeListener(NetParameters{}, 0);
    auto probe = testing::ListenerProbe::start(listener, server);
    std::uint16_t port = probe->waitReady();
    ASSERT_NE(port, 0);

    // One connection taken before the descriptors run out: the undefined-behaviour checker
    // has then seen every type of the path, and needs no descriptor of its own (a pipe) to
    // check them again.
    Client first;
    first.connectTo(port);
    ASSERT_TRUE(probe->recorder.waitUntil([&] { return probe->accepted.size() == 1; }));

    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<Client>());
    // No descriptor left to accept into; the clients' sockets exist already, and their
    // connections wait in the kernel's backlog.
    rlimit tight = original;
    tight.rlim_cur = openDescriptors();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (auto& client : clients) client->connectTo(port);
    // Watching for a spin takes watching for a while.
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = cpuSeconds() - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    // A spinning accept loop burns a core; a paused one next to nothing.
    EXPECT_LT(used, 0.25 * wall) << used << " s of CPU in " << wall << " s";
    EXPECT_TRUE(probe->recorder.waitUntil([&] { return probe->accepted.size() == 13; }));
    listener->cancel();
}

}  // namespace
}  // namespace duvela::platform
