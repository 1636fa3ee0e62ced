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

TEST_F(FirewallToolTest, ReadsFirewalldOverTheBus) {
    struct Case {
        const char* name;
        std::function<void(FakeState&)> change;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing opens the port", [](FakeState&) {}, {on, notBlockingAll, blocked}},
        {"a port range of the default zone",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47000-48000", "tcp"}, {"47000-48000", "udp"}};
         },
         {on, notBlockingAll, permitted}},
        // The video would not get through.
        {"the port for TCP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "tcp"}};
         },
         {on, notBlockingAll, blocked}},
        {"the port for UDP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         {on, notBlockingAll, blocked}},
        {"a service of an active zone",
         [](FakeState& s) {
             s.activeZones = {"home"};
             s.zones["home"].services = {"ssh", "duvela"};
             s.services = {{"ssh", {{"22", "tcp"}}}, {"duvela", {{"47123", "tcp"}}}};
             s.zones["home"].ports = {{"47123", "udp"}};
         },
         {on, notBlockingAll, permitted}},
        {"TCP in one zone, UDP in another",
         [](FakeState& s) {
             s.activeZones = {"home"};
             s.zones["home"].ports = {{"47123", "tcp"}};
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         {on, notBlockingAll, blocked}},
        {"a zone that accepts everything",
         [](FakeState& s) {
             s.activeZones = {"trusted"};
             s.zones["trusted"].target = "ACCEPT";
         },
         {on, notBlockingAll, permitted}},
        {"panic mode",
         [](FakeState& s) { s.panic = true; },
         {"Firewall is blocking all incoming connections. (State = 2)\n",
          "Block all state set to enabled.\n", blocked}},
        {"rich rules are not judged",
         [](FakeState& s) { s.zones["public"].rules = {"rule family=ipv4 accept"}; },
         {on, notBlockingAll, "-"}},
        {"zone settings refused",
         [](FakeState& s) { s.zones["public"].denied = true; },
         {on, notBlockingAll, "-"}},
        // No firewall of its own is set up: off, not unreadable.
        {"not running, and no ufw",
         [](FakeState& s) { s.state = "FAILED"; },
         {"Firewall is disabled. (State = 0)\n", "-", "-"}},
    };
    for (const auto& c : cases) {
        FakeState state;
        c.change(state);
        firewalld->set(state);
        EXPECT_EQ(answers({"--root", temp.path().string()}), c.expected) << c.name;
    }
}

// The listener on a fallback port: the check asks about that port, for TCP and UDP.
TEST_F(FirewallToolTest, TheFirewallCheckReadsTheToolsPhrases) {
    FakeState state;
    state.zones["public"].ports = {{"47124", "tcp"}, {"47124", "udp"}};
    firewalld->set(state);
    FirewallCheck::Tool tool{DUVELA_FIREWALL_TOOL};
    tool.timeoutNs = 60'000'000'000;
    tool.port = 47124;
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, false}));
    state.zones["public"].ports = {{"47124", "tcp"}};
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, true}));
    tool.port = std::nullopt;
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
