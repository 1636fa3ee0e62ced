#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/FakeFirewalld.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

using testing::FakeFirewalld;
using testing::FakeState;

class FirewallToolTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory temp;
    std::optional<FakeFirewalld> firewalld;

    void SetUp() override {
        firewalld.emplace(temp.path());
        if (!firewalld->ready()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", firewalld->address().c_str(), 1);
    }

    // The tool's answers to the three questions, "-" for no answer.
    std::vector<std::string> answers(const std::vector<std::string>& options = {}) {
        std::vector<std::string> result;
        for (const auto& question : std::vector<std::vector<std::string>>{
                 {"--getglobalstate"}, {"--getblockall"}, {"--getappblocked", "/opt/x"}}) {
            std::vector<std::string> argv{DUVELA_FIREWALL_TOOL};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), question.begin(), question.end());
            // Far more time than the tool needs, so that a loaded machine cannot fail the case.
            ProcessOptions options;
            options.timeoutNs = 60'000'000'000;
            const auto run = LinuxProcessRunner().run(argv, options);
            result.push_back(run.exitedCleanly() ? run.output : "-");
        }
        return result;
    }
};

const std::string on = "Firewall is enabled. (State = 1)\n";
const std::string notBlockingAll = "Block all state set to disabled.\n";
const std::string permitted = "TCP and UDP port 47123 is permitted\n";
const std::string blocked = "TCP and UDP port 47123 is blocked\n";
const std::string splitPermitted =
    "Incoming TCP to port 46189 and UDP to port 45979 is permitted\n";
const std::string splitBlocked = "Incoming TCP to port 46189 and UDP to port 45979 is blocked\n";

// Zones, firewalld's states and listeners on split ports, each as firewalld holds them, and what
// the tool answers to the check's three questions.
TEST_F(FirewallToolTest, ReadsFirewalldOverTheBus) {
    using Ports = std::vector<std::pair<std::string, std::string>>;
    const Ports both = {{"47123", "tcp"}, {"47123", "udp"}};
    const std::vector<std::string> wifi = {"--interface", "wlan0"};
    const std::vector<std::string> split = {"--tcp-port", "46189", "--udp-port", "45979"};
    struct Case {
        const char* name;
        std::function<void(FakeState&)> change;
        std::vector<std::string> options;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing opens the port", [](FakeState&) {}, wifi, {on, notBlockingAll, blocked}},
        {"a port range of the default zone, which holds the interface by default",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47000-48000", "tcp"}, {"47000-48000", "udp"}};
         },
         wifi,
         {on, notBlockingAll, permitted}},
        // The video would not get through.
        {"the port for TCP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "tcp"}};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the port for UDP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"services and ports of the interface's zone",
         [](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].services = {"ssh", "duvela"};
             s.services = {{"ssh", {{"22", "tcp"}}}, {"duvela", {{"47123", "tcp"}}}};
             s.zones["home"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, permitted}},
        // The default zone takes only interfaces no other zone holds.
        {"the default zone opens it, the interface's zone does not",
         [&](FakeState& s) {
             s.zones["public"].ports = both;
             s.zones["home"].interfaces = {"wlan0"};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the interface in no zone meets the default one",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"eth1"};
             s.zones["home"].ports = both;
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the interface's zone opens it, the default zone does not",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"eth1", "wlan0"};
             s.zones["home"].ports = both;
         },
         wifi,
         {on, notBlockingAll, permitted}},
        {"TCP in one zone, UDP in another",
         [](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = {{"47123", "tcp"}};
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"a zone that accepts everything",
         [](FakeState& s) {
             s.zones["trusted"].interfaces = {"wlan0"};
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, permitted}},
        // A phone's address decides whether a source's zone takes its packets.
        {"a zone bound to sources that opens it while the interface's does not",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["trusted"].sources = {"192.168.1.0/24"};
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, "-"}},
        {"a zone bound to sources that agrees",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = both;
             s.zones["trusted"].sources = {"192.168.1.0/24"};
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, permitted}},
        {"the interface not known, and the zones holding one disagree",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["work"].interfaces = {"eth0"};
             s.zones["work"].ports = both;
         },
         {},
         {on, notBlockingAll, "-"}},
        {"the interface not known, and every zone holding one opens it",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = both;
             s.zones["work"].interfaces = {"eth0"};
             s.zones["work"].target = "ACCEPT";
         },
         {},
         {on, notBlockingAll, permitted}},
        // After a fallback each listener has a port of its own.
        {"split ports: the TCP port opened for both protocols",
         [](FakeState& s) {
             s.zones["public"].ports = {{"46189", "tcp"}, {"46189", "udp"}};
         },
         split,
         {on, notBlockingAll, splitBlocked}},
        {"split ports: each opened for its protocol",
         [](FakeState& s) {
             s.zones["public"].ports = {{"46189", "tcp"}, {"45979", "udp"}};
         },
         split,
         {on, notBlockingAll, splitPermitted}},
        {"split ports: the other way round",
         [](FakeState& s) {
             s.zones["public"].ports = {{"45979", "tcp"}, {"46189", "udp"}};
         },
         split,
         {on, notBlockingAll, splitBlocked}},
        {"panic mode",
         [](FakeState& s) { s.panic = true; },
         wifi,
         {"Firewall is blocking all incoming connections. (State = 2)\n",
          "Block all state set to enabled.\n", blocked}},
        {"rich rules of the interface's zone are not judged",
         [](FakeState& s) { s.zones["public"].rules = {"rule family=ipv4 accept"}; },
         wifi,
         {on, notBlockingAll, "-"}},
        {"rich rules of a zone the phone never meets do not matter",
         [](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["public"].rules = {"rule family=ipv4 accept"};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"zone settings refused",
         [](FakeState& s) { s.zones["public"].denied = true; },
         wifi,
         {on, notBlockingAll, "-"}},
        // There but not running: nothing is known, which is not "no firewall".
        {"failed", [](FakeState& s) { s.state = "FAILED"; }, wifi, {"-", "-", "-"}},
        {"starting", [](FakeState& s) { s.state = "INIT"; }, wifi, {"-", "-", "-"}},
    };
    for (const auto& c : cases) {
        FakeState state;
        c.change(state);
        firewalld->set(state);
        std::vector<std::string> options{"--root", temp.path().string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(answers(options), c.expected) << c.name;
    }
}

// The listeners on fallback ports, phones offered the Wi-Fi: the check asks about TCP on the
// control port and UDP on the video port, in the Wi-Fi's zone.
TEST_F(FirewallToolTest, TheFirewallCheckReadsTheToolsPhrases) {
    FakeState state;
    state.zones["home"].interfaces = {"wlan0"};
    state.zones["home"].ports = {{"47124", "tcp"}, {"47125", "udp"}};
    firewalld->set(state);
    FirewallCheck::Tool tool{DUVELA_FIREWALL_TOOL};
    tool.timeoutNs = 60'000'000'000;
    tool.target = FirewallTarget{47124, 47125, "wlan0"};
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, false}));
    state.zones["home"].ports = {{"47124", "tcp"}, {"47124", "udp"}};
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, true}));
    tool.target = std::nullopt;
    state.zones["home"].interfaces.clear();
    state.zones["public"].ports = {{"47123", "tcp"}, {"47123", "udp"}};
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, false}));

    state.panic = true;
    state.zones["public"].ports.clear();
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, true, true}));
}

}  // namespace
}  // namespace duvela::platform
