/*
 * Checks which interfaces count as local subnets, which peers are local to them, and how hosts and
 * peers are turned into keys. Most tests pass fixed interface or subnet lists, so the machine's
 * own network does not matter. The last test builds a real veth pair with the ip command in a
 * forked child that has its own network namespace, and the child sends its verdict back through a
 * pipe as text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/InterfaceAddresses.h"
#include "DuvelaCommon/LocalNetwork.h"

namespace duvela::LocalNetwork {
namespace {

// Gives the address as four bytes in network order, the form in which entries and subnets hold
// addresses and masks.
Bytes v4(const char* text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}
Bytes v6(const char* text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}
Endpoint at(const char* host, std::string interfaceName = {}) {
    return Endpoint::fromHostText(host, 4000, std::move(interfaceName));
}

// An interface needs both flags to give a subnet: eth2 below is up but not running and is left
// out.
constexpr unsigned upRunning = IFF_UP | IFF_RUNNING;

TEST(LocalNetworkTest, SubnetsFromAFixedInterfaceList) {
    const std::vector<InterfaceEntry> entries{
        {"lo", upRunning | IFF_LOOPBACK, AF_INET, v4("127.0.0.1"), v4("255.0.0.0")},
        {"eth0", upRunning, AF_INET, v4("192.168.1.5"), v4("255.255.255.0")},
        {"eth0", upRunning, AF_INET6, v6("2001:db8::5"), v6("ffff:ffff:ffff:ffff:ffff::")},
        {"eth0", upRunning, AF_INET6, v6("2001:db8:1::5"), std::nullopt},  // counts as a /64
        {"eth1", upRunning, AF_INET, v4("10.1.0.5"), std::nullopt},        // no mask: no subnet
        {"tun0", upRunning | IFF_POINTOPOINT, AF_INET, v4("10.8.0.2"), v4("255.255.255.255")},
        {"eth2", IFF_UP, AF_INET, v4("10.2.0.5"), v4("255.255.0.0")},  // not running
        {"eth0", upRunning, 17 /* link layer */, Bytes{1, 2, 3, 4, 5, 6}, std::nullopt},
        {"docker0", upRunning, AF_INET, v4("172.17.0.1"), v4("255.255.0.0")},
        {"eth3", upRunning, 0, {}, std::nullopt},
    };
    const std::vector<Subnet> expected{
        {v4("127.0.0.1"), v4("255.0.0.0")},
        {v4("192.168.1.5"), v4("255.255.255.0")},
        {v6("2001:db8::5"), v6("ffff:ffff:ffff:ffff:ffff::")},
        {v6("2001:db8:1::5"), v6("ffff:ffff:ffff:ffff::")},
    };
    auto all = expected;
    all.push_back({v4("172.17.0.1"), v4("255.255.0.0")});
    EXPECT_EQ(subnets(entries, {}), all);
    // Exclusions are name prefixes: "docker" drops docker0, and "veth" matches nothing in this
    // list.
    EXPECT_EQ(subnets(entries, {"docker", "veth"}), expected);
}

TEST(LocalNetworkTest, WhichPeersAreLocal) {
    const std::vector<Subnet> none;
    for (const char* host :
         {"127.0.0.1", "::1", "169.254.3.4", "fe80::1", "::ffff:127.0.0.1", "febf::1"})
        EXPECT_TRUE(isLocal(at(host), none)) << host;
    for (const char* host :
         {"10.0.0.5", "192.168.1.20", "fec0::1", "fd00::1", "::ffff:10.0.0.5", "2001:db8::1"})
        EXPECT_FALSE(isLocal(at(host), none)) << host;

    const std::vector<Subnet> lan{{v4("10.0.0.0"), v4("255.0.0.0")},
                                  {v6("2001:db8::"), v6("ffff:ffff:ffff:ffff::")}};
    EXPECT_TRUE(isLocal(at("10.0.0.5"), lan));
    EXPECT_TRUE(isLocal(at("::ffff:10.200.0.5"), lan));
    EXPECT_TRUE(isLocal(at("2001:db8::77"), lan));
    EXPECT_FALSE(isLocal(at("11.0.0.5"), lan));

    // A default-route entry with an all-zero mask must not make the whole world local.
    const std::vector<Subnet> everything{{v4("0.0.0.0"), v4("0.0.0.0")}, {v6("::"), v6("::")}};
    EXPECT_FALSE(isLocal(at("8.8.8.8"), everything));
    EXPECT_FALSE(isLocal(at("2001:4860::8888"), everything));

    // Of the names, just the exact lowercase "localhost" is local; the others stay non-local even
    // when subnets are given.
    EXPECT_TRUE(isLocal(Endpoint::hostName("localhost", 1), none));
    EXPECT_FALSE(isLocal(Endpoint::hostName("LOCALHOST", 1), none));
    EXPECT_FALSE(isLocal(Endpoint::hostName("printer.local", 1), lan));
    EXPECT_FALSE(isLocal(Endpoint::other("unix:/run/x"), lan));
    EXPECT_FALSE(isLocalAddress(Bytes{127, 0, 0}, none));
}

TEST(LocalNetworkTest, HostAndPeerKeys) {
    // A mapped IPv4 address gets the same key as the plain one, so one host does not appear under
    // two keys. IPv6 becomes 32 hex digits without colons.
    EXPECT_EQ(hostKey(at("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(hostKey(at("::ffff:192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(hostKey(at("2001:db8::1")), "20010db8000000000000000000000001");
    EXPECT_EQ(hostKey(Endpoint::hostName("phone.local", 1)), "phone.local");
    EXPECT_EQ(hostKey(Endpoint::other("x")), std::nullopt);

    // Ordinary IPv6 peers are keyed by their first 64 bits, so ::1 and ::2 of one network share a
    // key. Link-local peers keep the whole address and the interface, because the same address can
    // exist on several links.
    EXPECT_EQ(peerKey(at("2001:db8::1")), "v6/64:20010db800000000");
    EXPECT_EQ(peerKey(at("2001:db8::1")), peerKey(at("2001:db8::2")));
    EXPECT_EQ(peerKey(at("fe80::1", "wlan0")), "v6ll:fe800000000000000000000000000001%wlan0");
    EXPECT_EQ(peerKey(at("fe80::1%eth0")), "v6ll:fe800000000000000000000000000001%eth0");
    EXPECT_EQ(peerKey(at("fe80::1")), "v6ll:fe800000000000000000000000000001%");
    EXPECT_EQ(peerKey(at("::ffff:10.0.0.1")), "10.0.0.1");
    EXPECT_EQ(peerKey(Endpoint::other("unix:/run/x")), "unix:/run/x");
}

TEST(LocalNetworkTest, DottedHostsInLocalSubnets) {
    const std::vector<Subnet> lan{{v4("192.168.1.0"), v4("255.255.255.0")},
                                  {v4("0.0.0.0"), v4("0.0.0.0")}};
    EXPECT_TRUE(isInLocalSubnet("192.168.1.20", lan));
    EXPECT_TRUE(isInLocalSubnet("+192.168.1.020", lan));
    for (const char* host :
         {"192.168.1.20.", "192.168..20", "192.168.1", "192.168.1.256", "192.168.2.20", "127.0.0.1",
          "phone.local", "fe80::1", "-1.0.0.0", "192.168.1.2x", ""})
        EXPECT_FALSE(isInLocalSubnet(host, lan)) << host;
    // Hosts in a local subnet move to the front, and both groups keep their given order.
    EXPECT_EQ(
        localFirst({"phone.local", "192.168.1.20", "10.0.0.1", "192.168.1.21"}, lan),
        (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "phone.local", "10.0.0.1"}));
}

// Runs `ip` with an argument vector; true when it succeeded.
bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    // These pointers borrow the strings' storage, so args must not change from here on. The
    // closing null is how execvp finds the end.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execvp("ip", argv.data());
        // Reached only if execvp failed. Leaving with _exit skips the exit handlers and buffered
        // output copied from the parent, and 127 makes the call return false.
        _exit(127);
    }
    int status = 0;
    // The pid check comes first because waitpid with -1, the result of a failed fork, would wait
    // for any child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool hasSubnet(const Bytes& address) {
    for (const auto& s : subnets(std::vector<std::string>{}))
        if (s.address == address) return true;
    return false;
}

// Link state reaches the interface list asynchronously; wait a bounded time for it.
bool eventually(bool wanted, const Bytes& address) {
    // At most 300 looks with 10 ms between them, so about 3 seconds before giving up.
    for (int i = 0; i < 300; ++i) {
        if (hasSubnet(address) == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Everything here runs in a child process inside a network namespace of its own, so the host's
// interfaces are never touched. The child reports the first failed check.
// Without the right to make a network namespace, a user namespace may still grant it.
bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    // Both ids are read before the new user namespace is entered, since inside it they are
    // unmapped until the files below are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto writeFile = [](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY);
        if (fd < 0) return false;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    };
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // Each map makes id 0 inside stand for the caller's id outside, so uid 1000 writes "0 1000 1".
    return writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Returns an empty text on success, "SKIP " and a reason when the environment does not allow the
// test, and otherwise the check that failed. The steps build on each other's link state, so their
// order must stay.
std::string checkVethPair() {
    if (!enterPrivateNetwork()) return std::string("SKIP ") + std::strerror(errno);
    if (!ip({"link", "add", "dv0", "type", "veth", "peer", "name", "dv1"}))
        return "SKIP cannot create a veth pair (no ip command or no veth support)";
    // With nodad the IPv6 address is usable at once instead of waiting for duplicate address
    // detection.
    if (!ip({"addr", "add", "10.77.0.1/24", "dev", "dv0"}) ||
        !ip({"-6", "addr", "add", "fd77::1/64", "dev", "dv0", "nodad"}) ||
        !ip({"link", "set", "dv0", "up"}))
        return "configuring dv0 failed";
    // Up but without carrier (its peer is down): not running, so no subnet; the address is listed.
    if (InterfaceAddresses::ipv4("dv0") != std::vector<std::string>{"10.77.0.1"})
        return "ipv4(dv0) while up";
    if (!eventually(false, v4("10.77.0.1"))) return "a subnet of an interface without carrier";
    if (!ip({"link", "set", "dv1", "up"})) return "bringing dv1 up failed";
    if (!eventually(true, v4("10.77.0.1"))) return "no subnet once dv0 runs";
    const auto all = subnets(std::vector<std::string>{});
    const Subnet expected{v4("10.77.0.1"), v4("255.255.255.0")};
    if (std::find(all.begin(), all.end(), expected) == all.end()) return "wrong IPv4 mask";
    if (!isLocal(at("10.77.0.200"), all) || isLocal(at("10.78.0.1"), all))
        return "classification of 10.77/24";
    if (!isLocal(at("fd77::9"), all) || isLocal(at("fd78::9"), all))
        return "classification of fd77::/64";
    // The prefix "dv" covers both ends of the pair, so the subnet that matched above must be gone.
    const auto excluded = subnets(std::vector<std::string>{"dv"});
    if (isLocal(at("10.77.0.200"), excluded)) return "the excluded prefix was kept";
    if (!ip({"link", "set", "dv0", "down"})) return "bringing dv0 down failed";
    if (!InterfaceAddresses::ipv4("dv0").empty()) return "ipv4(dv0) while down";
    return "";
}

TEST(LocalNetworkTest, RealVethPairInAPrivateNamespace) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must end here with _exit, or it would carry on as a second test runner. Its
    // namespace change does not affect the parent.
    if (child == 0) {
        close(fds[0]);
        const std::string result = checkVethPair();
        [[maybe_unused]] auto written = write(fds[1], result.data(), result.size());
        _exit(0);
    }
    // The parent's copy of the write end has to be closed, or the read loop would never see the
    // end of the pipe.
    close(fds[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crashed child may have written nothing, which would look like success, so a normal exit is
    // required before the text is judged.
    ASSERT_TRUE(WIFEXITED(status));
    if (result.starts_with("SKIP ")) {
        GTEST_SKIP() << "network namespaces are not permitted here: " << result.substr(5);
    }
    EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace duvela::LocalNetwork
