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
    rig.readFirewall = [&](const std::string&, std::uint16_t) {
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

// The listener may run on another port than the one it asks for: the firewall is asked about the
// port phones must reach, and again when the listener moves, even within the 30 s.
TEST(Firewall, TheReadingAsksAboutTheListenersCurrentPort) {
    LifecycleRig rig;
    std::vector<std::uint16_t> ports;
    rig.readFirewall = [&](const std::string&, std::uint16_t port) {
        ports.push_back(port);
        return FirewallState{true, false, false};
    };
    rig.launchAccepting();
    rig.runBackground();
    EXPECT_EQ(ports, std::vector<std::uint16_t>{47123});

    const auto moveTo = [&](std::uint16_t port) {
        rig.engine().mutableState().port = port;
        rig.engine().notifyChanged();
        rig.main->runUntilIdle();
    };
    rig.advance(5);
    moveTo(47124);
    rig.runBackground();
    ASSERT_EQ(rig.model->state().tcpPort, std::optional<std::uint16_t>(47124));
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{47123, 47124}));
    rig.model->checkFirewall(false);
    EXPECT_FALSE(rig.model->state().firewallChecking);

    // Moved again while a reading of the old port runs: that reading is followed by another.
    rig.model->checkFirewall(true);
    moveTo(47125);
    rig.runBackground();
    rig.runBackground();
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{47123, 47124, 47124, 47125}));
}

}  // namespace
}  // namespace duvela::testing
