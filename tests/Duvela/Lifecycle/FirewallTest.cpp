// The firewall reading: forced at launch, at most one at a time, unforced ones not within 30 s,
// logged when it changes, and handed to the engine as a blocking flag.
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {
namespace {

TEST(Firewall, ReadingsAreLimitedLoggedAndReachTheEngine) {
    LifecycleRig rig;
    int reads = 0;
    FirewallState blocking{true, false, true};
    FirewallState answer = blocking;
    rig.readFirewall = [&](const std::string&, const FirewallTarget&) {
        ++reads;
        return answer;
    };
    rig.launchAccepting();
    rig.runBackground();
    ASSERT_FALSE(rig.model->state().firewallChecking);
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(rig.engine().state().settings.firewallBlocked);
    auto lines = logLines(*rig.logger, "firewall_state");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["enabled"], true);
    EXPECT_EQ(lines[0]["block_all"], false);
    EXPECT_EQ(lines[0]["app_blocked"], true);

    // Unforced within 30 s: nothing; after it: a reading, equal, so not logged.
    rig.advance(10);
    rig.model->checkFirewall(false);
    EXPECT_FALSE(rig.model->state().firewallChecking);
    rig.advance(25);
    rig.model->checkFirewall(false);
    EXPECT_TRUE(rig.model->state().firewallChecking);
    rig.model->checkFirewall(true);  // one at a time
    rig.runBackground();
    ASSERT_FALSE(rig.model->state().firewallChecking);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(rig.count("firewall_state"), 1u);

    // An undetermined reading blocks nothing and is logged with nulls.
    answer = FirewallState{};
    rig.model->checkFirewall(true);
    rig.runBackground();
    ASSERT_FALSE(rig.model->state().firewallChecking);
    lines = logLines(*rig.logger, "firewall_state");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1]["enabled"].is_null());
    EXPECT_FALSE(rig.engine().state().settings.firewallBlocked);
}

// The listeners may run on other ports than the one they ask for, each on its own after a
// fallback: the firewall is asked about TCP on the control port and UDP on the video port, in the
// zone of the interface phones are offered first, and again when any of these moves, even within
// the 30 s.
TEST(Firewall, TheReadingAsksAboutTheListenersPortsAndTheOfferedInterface) {
    LifecycleRig rig;
    rig.local = {{"wlan0", "192.168.1.8", 0, LocalAddress::Kind::other}};
    std::vector<FirewallTarget> targets;
    rig.readFirewall = [&](const std::string&, const FirewallTarget& target) {
        targets.push_back(target);
        return FirewallState{true, false, false};
    };
    rig.launchAccepting();
    rig.runBackground();
    EXPECT_EQ(targets, (std::vector<FirewallTarget>{{47123, 47123, "wlan0"}}));

    const auto moveTo = [&](std::uint16_t tcp, std::uint16_t udp) {
        rig.engine().mutableState().port = tcp;
        rig.engine().mutableState().udpPort = udp;
        rig.engine().notifyChanged();
        rig.main->runUntilIdle();
    };
    rig.advance(5);
    moveTo(46189, 45979);
    rig.runBackground();
    ASSERT_EQ(rig.model->state().tcpPort, std::optional<std::uint16_t>(46189));
    ASSERT_EQ(rig.model->state().udpPort, std::optional<std::uint16_t>(45979));
    EXPECT_EQ(targets.back(), (FirewallTarget{46189, 45979, "wlan0"}));
    EXPECT_EQ(targets.size(), 2u);
    rig.model->checkFirewall(false);
    EXPECT_FALSE(rig.model->state().firewallChecking);

    // The video listener alone moved while a reading of the old ports ran: another follows it.
    rig.model->checkFirewall(true);
    moveTo(46189, 45980);
    rig.runBackground();
    rig.runBackground();
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[2], (FirewallTarget{46189, 45979, "wlan0"}));
    EXPECT_EQ(targets[3], (FirewallTarget{46189, 45980, "wlan0"}));

    // Phones are offered an address on another interface: its zone is the one that counts now.
    rig.local = {{"br0", "192.168.1.9", 0, LocalAddress::Kind::other}};
    rig.model->pathDidUpdate({{"br0", LocalAddress::Kind::other}}, {});
    rig.runBackground();
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[4], (FirewallTarget{46189, 45980, "br0"}));
    // The same network again asks nothing.
    rig.model->pathDidUpdate({{"br0", LocalAddress::Kind::other}}, {});
    rig.runBackground();
    EXPECT_EQ(targets.size(), 5u);
}

}  // namespace
}  // namespace duvela::testing
