// The network these tests run in is their own: a port held on the machine (as a running Duvela
// holds its fixed ones) is free here, and the address the program offers phones is here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/PrivateNetwork.h"

namespace duvela {
namespace {

// A TCP socket listening on 127.0.0.1:`port`; -1 when the port cannot be had.
int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(PrivateNetwork, APortHeldOnTheMachineIsFreeHereAndTheProgramFindsAnAddress) {
    const auto& network = testing::privateNetwork();
    if (!network.entered) GTEST_SKIP() << "no network namespace here: " << network.failure;
    EXPECT_EQ(network.failure, "");

    // A socket made on the machine's network, from a thread that goes there: it listens on a port
    // the system gives, which this test then asks for here.
    int held = -1;
    std::thread([&] {
        if (::setns(network.machineNetwork, CLONE_NEWNET) == 0) held = listenOn(0);
    }).join();
    ASSERT_GE(held, 0);
    const int here = listenOn(portOf(held));
    EXPECT_GE(here, 0) << "port " << portOf(held) << " is taken here too";
    if (here >= 0) ::close(here);
    ::close(held);

    // Loopback is up, and the private address is on a running link, as the program lists one.
    bool loopback = false;
    bool address = false;
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                    sizeof text);
        const bool running = (entry->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
        if (std::string(text) == "127.0.0.1" && running) loopback = true;
        if (text == network.address && entry->ifa_name == network.interface && running &&
            (entry->ifa_flags & IFF_LOOPBACK) == 0)
            address = true;
    }
    ::freeifaddrs(list);
    EXPECT_TRUE(loopback);
    EXPECT_TRUE(address) << network.address << " on " << network.interface;
}

}  // namespace
}  // namespace duvela
