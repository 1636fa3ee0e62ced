#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Power/LinuxPowerProfiles.h"
#include "Platform/Power/LinuxProcessActivities.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "PrivateBus.h"
#include "XObserver.h"
#include "tests/support/XServerFixture.h"

namespace duvela::platform {
namespace {

using testing::PrivateBus;
using testing::SystemServiceStandIns;

// Waits in real time, at most 10 s, for something another process or thread does.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // at once without sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bus address, then the X display; neither can be reached. The logind tests pass the same
// ":none" to leave the X side out.
const LinuxProcessActivities::Where nowhere{"unix:path=/nonexistent/duvela-bus", ":none"};

TEST(LinuxProcessActivities, WithoutLogindOrAnXDisplayNothingIsHeldAndTheCallerGoesOn) {
    auto activities = LinuxProcessActivities::open(nowhere);
    EXPECT_TRUE(activities->unavailableReason(ActivityKind::streaming).has_value());
    EXPECT_TRUE(activities->unavailableReason(ActivityKind::displayAwake).has_value());
    // begin still returns an object when nothing can be held, so the caller asks held() and needs
    // no null check.
    EXPECT_FALSE(activities->begin(ActivityKind::streaming, "reason")->held());
    EXPECT_FALSE(activities->begin(ActivityKind::displayAwake, "reason")->held());
    EXPECT_EQ(activities->wakeDisplays("wake"), LinuxProcessActivities::noDisplayStatus);
}

TEST(LinuxProcessActivities, StreamingHoldsALogindInhibitorUntilItEnds) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    SystemServiceStandIns services(bus.address(), true, false);
    ASSERT_TRUE(services.started());

    auto activities = LinuxProcessActivities::open({bus.address(), ":none"});
    EXPECT_EQ(activities->unavailableReason(ActivityKind::streaming), std::nullopt);
    auto activity =
        activities->begin(ActivityKind::streaming, "Duvela：iPhone に画面を映しています");
    EXPECT_TRUE(activity->held());
    const auto inhibits = services.inhibits();
    ASSERT_EQ(inhibits.size(), 1u);
    EXPECT_EQ(inhibits[0].what, "sleep");
    EXPECT_EQ(inhibits[0].who, "Duvela");
    // The reason holds Japanese text and a full-width colon, and has to reach logind unchanged.
    EXPECT_EQ(inhibits[0].why, "Duvela：iPhone に画面を映しています");
    // A delay inhibitor makes logind put off sleep for a limited time; a block inhibitor would
    // prevent it.
    EXPECT_EQ(inhibits[0].mode, "delay");
    EXPECT_TRUE(services.stillHeld(0));
    // Destroying the activity is what ends it: its descriptor closes, and logind would take that
    // as the release.
    activity.reset();
    // The stand-ins' copy of the descriptor goes once their reply is freed, on their own thread.
    EXPECT_TRUE(eventually([&] { return !services.stillHeld(0); }));
}

TEST(LinuxProcessActivities, ABusWithoutLogindHoldsNothing) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    // The bus itself answers here and just the logind name has no owner, so the reason names
    // logind and not the connection.
    auto activities = LinuxProcessActivities::open({bus.address(), ":none"});
    EXPECT_EQ(activities->unavailableReason(ActivityKind::streaming), "logind is not running");
    EXPECT_FALSE(activities->begin(ActivityKind::streaming, "reason")->held());
}

TEST(LinuxPowerProfiles, PowerSaverIsLowPowerAndChangesAreFollowed) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    SystemServiceStandIns services(bus.address(), false, true, "balanced");
    ASSERT_TRUE(services.started());

    auto profiles = LinuxPowerProfiles::open(bus.address());
    EXPECT_EQ(profiles->unavailableReason(), std::nullopt);
    EXPECT_EQ(profiles->activeProfile(), "balanced");
    EXPECT_FALSE(profiles->lowPowerMode());
    ASSERT_GE(profiles->fd(), 0);

    services.setProfile("power-saver");
    // No main loop runs in this test, so it drives the object itself: wait up to 20 ms for data,
    // let process() read it, then look at the mode. process() is also called when the poll times
    // out.
    EXPECT_TRUE(eventually([&] {
        pollfd p{profiles->fd(), POLLIN, 0};
        poll(&p, 1, 20);
        profiles->process();
        return profiles->lowPowerMode();
    }));
    EXPECT_EQ(profiles->activeProfile(), "power-saver");
}

TEST(LinuxPowerProfiles, OnTheMainLoopASwitchToPowerSaverIsFollowedAsItHappens) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    SystemServiceStandIns services(bus.address(), false, true, "balanced");
    ASSERT_TRUE(services.started());

    AsioMainQueue main;
    // Shared ownership lets the watch's callback keep the object alive for as long as the callback
    // exists.
    std::shared_ptr<LinuxPowerProfiles> profiles = LinuxPowerProfiles::open(bus.address());
    const auto watch =
        DescriptorWatch::start(main, profiles->fd(), [profiles] { profiles->process(); });
    ASSERT_TRUE(watch);
    EXPECT_FALSE(profiles->lowPowerMode());
    services.setProfile("power-saver");
    EXPECT_TRUE(main.pumpUntil([&] { return profiles->lowPowerMode(); }, 10'000'000'000));
    // The way back is tested with a profile other than the first one, so low power has to end for
    // "performance" too, not just for "balanced".
    services.setProfile("performance");
    EXPECT_TRUE(main.pumpUntil([&] { return !profiles->lowPowerMode(); }, 10'000'000'000));
}

TEST(LinuxPowerProfiles, WithoutTheDaemonTheModeIsOff) {
    auto noBus = LinuxPowerProfiles::open("unix:path=/nonexistent/duvela-bus");
    EXPECT_FALSE(noBus->lowPowerMode());
    EXPECT_TRUE(noBus->unavailableReason().has_value());
    EXPECT_EQ(noBus->fd(), -1);
    // Without a connection process() must still be callable, so a caller need not check fd()
    // first.
    noBus->process();

    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    // The bus can be reached but the daemon's name has no owner; the mode stays off and a reason
    // is given, as without a bus.
    auto noDaemon = LinuxPowerProfiles::open(bus.address());
    EXPECT_FALSE(noDaemon->lowPowerMode());
    EXPECT_TRUE(noDaemon->unavailableReason().has_value());
}

// The X side, on an embedded X server of each kind installed.
class XPowerTest : public testing::XServerTest {
  protected:
    using Saver = testing::XObserver::Saver;

    void SetUp() override {
        XServerTest::SetUp();
        // A skip in the base class returns from its SetUp but not from this one, so it must be
        // checked before the server is used.
        if (IsSkipped()) return;
        observer = testing::XObserver::open(server->displayName());
        ASSERT_NE(observer, nullptr);
    }
    void TearDown() override {
        // The observer is closed before the base class tears down, so the client goes before the
        // server it is connected to.
        observer.reset();
        XServerTest::TearDown();
    }

    // The bus address leads nowhere on purpose, which limits these tests to the X side.
    std::unique_ptr<LinuxProcessActivities> openActivities() {
        return LinuxProcessActivities::open(
            {"unix:path=/nonexistent/duvela-bus", server->displayName()});
    }

    std::unique_ptr<testing::XObserver> observer;
};

// The screen saver's suspension shows only in its timer; what the protocol lets another client see
// is DPMS, on a server whose displays are DPMS-capable.
TEST_P(XPowerTest, KeepingTheDisplaysAwakeTurnsDPMSOffUntilTheLastActivityEnds) {
    auto activities = openActivities();
    ASSERT_EQ(activities->unavailableReason(ActivityKind::displayAwake), std::nullopt);
    // Without DPMS the activity is still held, but another client has nothing to observe, so the
    // rest is skipped.
    if (!observer->dpmsCapable()) {
        EXPECT_TRUE(activities->begin(ActivityKind::displayAwake, "reason")->held());
        GTEST_SKIP() << "the displays of this server are not DPMS-capable";
    }
    observer->enableDpms();
    auto first = activities->begin(ActivityKind::displayAwake, "reason");
    auto second = activities->begin(ActivityKind::displayAwake, "reason");
    EXPECT_TRUE(first->held() && second->held());
    EXPECT_FALSE(observer->dpmsEnabled());
    // Two activities overlap, and ending the first must not turn DPMS back on while the second
    // still needs the displays.
    first.reset();
    EXPECT_FALSE(observer->dpmsEnabled());
    second.reset();
    EXPECT_TRUE(observer->dpmsEnabled());
}

TEST_P(XPowerTest, DPMSTurnedOffByTheUserStaysOff) {
    if (!observer->dpmsCapable()) GTEST_SKIP() << "not DPMS-capable";
    // DPMS is off before the backend is opened. Ending the activity must bring back that earlier
    // state, not simply switch DPMS on.
    observer->disableDpms();
    auto activities = openActivities();
    auto awake = activities->begin(ActivityKind::displayAwake, "reason");
    awake.reset();
    EXPECT_FALSE(observer->dpmsEnabled());
}

TEST_P(XPowerTest, WakeEndsTheScreenSaverAndPowersTheDisplaysOn) {
    const bool dpms = observer->dpmsCapable();
    observer->activateSaver();
    // The displays are powered off just where DPMS can do it; elsewhere the test covers the screen
    // saver alone.
    if (dpms) observer->turnDisplaysOff();
    EXPECT_EQ(observer->saver(), Saver::on);

    auto activities = openActivities();
    // Zero reports success, in contrast to the noDisplayStatus returned when no display can be
    // reached.
    EXPECT_EQ(activities->wakeDisplays("Duvela: display wake requested from iPhone"), 0);
    EXPECT_EQ(observer->saver(), Saver::off);
    if (dpms) {
        EXPECT_TRUE(observer->dpmsOn());
    }
}

// Runs the XPowerTest cases once for each kind of X server found on the machine, with the kind in
// the test's name.
INSTANTIATE_TEST_SUITE_P(Servers, XPowerTest, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);

}  // namespace
}  // namespace duvela::platform
