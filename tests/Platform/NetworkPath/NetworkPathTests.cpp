/*
 * Checks how addresses are ordered, how the scripted monitor delivers paths through a manual
 * queue, and how the Linux monitor follows real interfaces. The last test changes a network
 * namespace of its own with the `ip` command and pumps the main queue until the newest path
 * delivered has the expected content. Its body reports by returning a string: empty for success,
 * "skip:" with a reason where the system lacks something, and any other text as the failure.
 */
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/NetworkPath/LinuxNetworkPathMonitor.h"
#include "Platform/NetworkPath/ScriptedNetworkPathMonitor.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Kind = NetworkInterface::Kind;

TEST(NetworkPath, AddressesArePhysicalFirstAndBridgesLast) {
    const std::vector<NetworkInterface> interfaces{
        {"br-1a2b", Kind::other, false}, {"docker0", Kind::other, false},
        {"enp3s0", Kind::wired, true},   {"tun0", Kind::other, false},
        {"virbr0", Kind::other, false},  {"wlp2s0", Kind::wifi, true},
    };
    std::vector<InterfaceAddress> addresses{
        {"docker0", "172.17.0.1"},  {"virbr0", "192.168.122.1"}, {"wlp2s0", "192.168.1.20"},
        {"tun0", "10.8.0.2"},       {"br-1a2b", "172.18.0.1"},   {"enp3s0", "192.168.1.30"},
        {"wlp2s0", "192.168.1.21"}, {"unknown9", "10.0.0.9"},    {"enp3s0", "10.0.0.30"},
    };
    orderAddresses(addresses, interfaces);
    EXPECT_EQ(addresses, (std::vector<InterfaceAddress>{
                             {"enp3s0", "192.168.1.30"},
                             {"enp3s0", "10.0.0.30"},
                             {"wlp2s0", "192.168.1.20"},
                             {"wlp2s0", "192.168.1.21"},
                             {"tun0", "10.8.0.2"},
                             {"unknown9", "10.0.0.9"},
                             {"br-1a2b", "172.18.0.1"},
                             {"docker0", "172.17.0.1"},
                             {"virbr0", "192.168.122.1"},
                         }));
    // "docker0" and "virbr0" count only as whole names, while "br-" counts as a prefix, even with
    // nothing after it. It has to stand at the start, so "enbr-" is no bridge.
    for (const auto* name : {"docker0", "virbr0", "br-", "br-x"})
        EXPECT_TRUE(isVirtualBridge(name));
    for (const auto* name : {"docker1", "bridge0", "virbr1", "enbr-"})
        EXPECT_FALSE(isVirtualBridge(name));
}

TEST(NetworkPath, TheDoubleDeliversOnlyChangesAndNothingAfterItGoes) {
    ManualMainQueue main;
    std::vector<NetworkPath> seen;
    NetworkPath wired;
    wired.interfaces = {{"eth0", Kind::wired, true}};
    {
        ScriptedNetworkPathMonitor monitor(main);
        monitor.start([&](const NetworkPath& path) { seen.push_back(path); });
        // The path is already empty at this point, so this is no change: the expected list has a
        // single empty path ahead of the wired one.
        monitor.change({});
        monitor.change(wired);
        main.runUntilIdle();
        EXPECT_EQ(seen, (std::vector<NetworkPath>{{}, wired}));
        // This change is still waiting in the queue when the monitor is destroyed at the end of
        // the block. Running the queue afterwards must not call the handler, so the count stays at
        // 2.
        monitor.change({});
    }
    main.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

// Runs `ip` with the arguments; empty when it succeeded.
std::string ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    LinuxProcessRunner runner;
    ProcessOptions options;
    // Twenty seconds, in nanoseconds.
    options.timeoutNs = 20'000'000'000;
    const auto result = runner.run(arguments, options);
    if (result.exitedCleanly()) return "";
    std::string text = "ip";
    // Starts at 1 to leave out the program's path, giving a text such as "ip link del vtest0
    // failed".
    for (std::size_t i = 1; i < arguments.size(); ++i) text += " " + arguments[i];
    return text + " failed";
}

// In a network namespace of the test's own: a veth pair (vtest0, and its peer named like a
// container bridge) comes and goes, and the monitor's paths follow. Kinds come from a fixture
// sysfs tree.
TEST(LinuxNetworkPathMonitor, FollowsInterfacesAddressesAndDefaultRoutes) {
    testing::TemporaryDirectory sys;
    // The `device` entry is what marks an interface as physical: vtest0 has one and is expected as
    // wired and physical, docker0 has none.
    fs::create_directories(sys.path() / "vtest0" / "device");
    fs::create_directories(sys.path() / "docker0");
    // An empty `wireless` file is enough to have docker0 reported as wifi, which shows that the
    // kind is read from this tree and not from the name.
    std::ofstream(sys.path() / "docker0" / "wireless") << "";

    const auto run = testing::runWithPrivateMounts([&]() -> std::string {
        // Has to come before the monitor is made and `ip` is run: sockets belong to the namespace
        // they are opened in, and child processes inherit it.
        if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace";
        AsioMainQueue main;
        std::vector<NetworkPath> seen;
        LinuxNetworkPathMonitor monitor(main, sys.path());
        monitor.start([&](const NetworkPath& path) { seen.push_back(path); });
        // Looks only at the newest path, so the intermediate ones that a series of changes may
        // produce do no harm. The condition is not called before a first path has arrived.
        const auto await = [&](const std::function<bool(const NetworkPath&)>& condition) {
            return main.pumpUntil([&] { return !seen.empty() && condition(seen.back()); },
                                  20'000'000'000);
        };
        // A new namespace has only its loopback, which does not count.
        if (!await([](const NetworkPath& p) { return p == NetworkPath{}; }))
            return "the first path was not empty";

        if (!ip({"link", "add", "vtest0", "type", "veth", "peer", "name", "docker0"}).empty())
            return "skip: no veth pair can be made";
        // All five commands run, from left to right, before the loop looks at the first result;
        // the first failure is then returned.
        for (const auto& step :
             {ip({"addr", "add", "10.9.0.1/24", "dev", "docker0"}),
              ip({"addr", "add", "10.8.0.1/24", "dev", "vtest0"}),
              ip({"addr", "add", "10.8.1.1/24", "dev", "vtest0"}),
              ip({"link", "set", "docker0", "up"}), ip({"link", "set", "vtest0", "up"})})
            if (!step.empty()) return step;
        // docker0 got its address first, yet it is expected last because its name marks it as a
        // bridge.
        const std::vector<InterfaceAddress> both{
            {"vtest0", "10.8.0.1"}, {"vtest0", "10.8.1.1"}, {"docker0", "10.9.0.1"}};
        // The interfaces are expected in a different order from the addresses: docker0 comes first
        // here.
        const std::vector<NetworkInterface> interfaces{{"docker0", Kind::wifi, false},
                                                       {"vtest0", Kind::wired, true}};
        if (!await([&](const NetworkPath& p) {
                return p.addresses == both && p.interfaces == interfaces && p.satisfied();
            }))
            return "the pair's addresses did not arrive in order";

        if (const auto step = ip({"route", "add", "default", "via", "10.8.0.254"}); !step.empty())
            return step;
        if (!await([](const NetworkPath& p) { return p.gateways == 1; }))
            return "the default route was not seen";

        // The address removed is the one outside the gateway's network, so the default route does
        // not depend on it.
        if (const auto step = ip({"addr", "del", "10.8.1.1/24", "dev", "vtest0"}); !step.empty())
            return step;
        if (!await([](const NetworkPath& p) {
                return p.addresses == std::vector<InterfaceAddress>{{"vtest0", "10.8.0.1"},
                                                                    {"docker0", "10.9.0.1"}};
            }))
            return "a removed address stayed";

        // Deleting one end of a veth pair removes the other too, so docker0 goes as well and the
        // path has to become empty again.
        if (const auto step = ip({"link", "del", "vtest0"}); !step.empty()) return step;
        if (!await([](const NetworkPath& p) { return p == NetworkPath{}; }))
            return "the removed pair stayed";

        // Only neighbours are compared: the empty path rightly occurs both at the start and at the
        // end.
        for (std::size_t i = 1; i < seen.size(); ++i)
            if (seen[i] == seen[i - 1]) return "a path was delivered twice";
        return "";
    });
    // Missing namespaces or veth support depend on the machine, so they skip the test instead of
    // failing it.
    if (!run.available || run.failure.starts_with("skip:"))
        GTEST_SKIP() << (run.available ? run.failure : "no namespace can be made here");
    EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace duvela::platform
