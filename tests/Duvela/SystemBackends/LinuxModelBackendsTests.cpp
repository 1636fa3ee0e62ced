// The model's Linux readers and observers against what can be made real here: X servers of the
// test's own (with and without XTest, and gone), the server's screen saver switched from another
// connection, and a stand-in power-profiles daemon on a private bus. nl80211 needs a Wi-Fi radio,
// which no test machine has: the Wi-Fi slots are checked on the reader's answers.
#include <gtest/gtest.h>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/SystemBackends/LinuxModelBackends.h"
#include "Platform/Desktop/LinuxDesktopAccess.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Power/PowerMode.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "Platform/System/WiFiReader.h"
#include "tests/Duvela/SystemBackends/ScreenSaverSwitch.h"
#include "tests/Platform/Power/PrivateBus.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela::testing {
namespace {

// A model with no engine and nothing but what these tests give it.
struct ModelRig {
    // Tests pass a manual queue when events are fired by hand, and an Asio queue when bus or X
    // traffic has to arrive while they pump.
    explicit ModelRig(std::shared_ptr<platform::MainQueue> queue) : main(std::move(queue)) {}

    // The order is fixed: the backends fill in the services, the model is built from them, and
    // observing starts once there is a model to tell.
    std::shared_ptr<MacAppModel> make(LinuxSystemDeps deps) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.makeLogger = [l = logger] { return l; };
        deps.main = main;
        backends = addLinuxBackends(services, std::move(deps));
        // Copied before the move below, so that tests can call the filled-in functions directly,
        // past the model.
        filled = services;
        model = MacAppModel::make(std::move(services), std::nullopt);
        // Set before observe(), so that no reason is missed. It records the reason in place of
        // closing a real pairing.
        model->expirePairing = [this](const std::string& reason) { closed.push_back(reason); };
        backends->observe(model);
        return model;
    }

    std::shared_ptr<platform::MainQueue> main;
    TemporaryDirectory folder;
    // Needs folder, declared above it. Members are destroyed in reverse, so the rig lets go of
    // model and logger before the folder is removed.
    std::shared_ptr<RunLogger> logger = *RunLogger::create(folder.path(), "duvela-mac", false, {});
    std::shared_ptr<LinuxModelBackends> backends;
    MacAppModel::Services filled;
    std::shared_ptr<MacAppModel> model;
    std::vector<std::string> closed;
};

// A Wi-Fi interface whose radio is on or off; absent: no Wi-Fi at all.
struct TestWiFi final : platform::WiFiReader {
    std::optional<bool> radio;
    std::optional<platform::WiFiChannelBand> channel;
    std::optional<platform::WiFiInterfaceState> defaultInterface() const override {
        // An absent radio stands for a missing interface, so a channel set beside it is not
        // reported.
        if (!radio) return std::nullopt;
        return platform::WiFiInterfaceState{"wlan0", *radio, channel};
    }
};

TEST(LinuxModelBackends, WiFiSlotsFollowTheReader) {
    using platform::WiFiChannelBand;
    // `radio` absent: the machine has no Wi-Fi interface.
    struct Case {
        const char* name;
        std::optional<bool> radio;
        std::optional<WiFiChannelBand> channel;
        std::optional<WiFiBand> band;
    };
    // Off and missing must stay apart: a radio that is off gives false, no interface gives no
    // value. An unknown band leaves the power on and the band empty.
    const Case cases[] = {
        {"no Wi-Fi", std::nullopt, std::nullopt, std::nullopt},
        {"radio off", false, std::nullopt, std::nullopt},
        {"on, no link", true, std::nullopt, std::nullopt},
        {"2.4 GHz", true, WiFiChannelBand::ghz2, WiFiBand::ghz2},
        {"6 GHz", true, WiFiChannelBand::ghz6, WiFiBand::ghz6},
        {"unknown band", true, WiFiChannelBand::unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        auto reader = std::make_shared<TestWiFi>();
        reader->radio = c.radio;
        reader->channel = c.channel;
        ModelRig rig(std::make_shared<platform::ManualMainQueue>());
        // With no X display and the system buses switched off, the Wi-Fi answers can come from the
        // given reader alone.
        auto model =
            rig.make({.xDisplay = ":none",
                      .systemBuses = false,
                      .wifi = reader,
                      .sessionEvents = std::make_shared<platform::ScriptedSessionEvents>()});
        // Asked for explicitly, so the check does not depend on whether building the model has
        // already read the Wi-Fi.
        model->refreshWiFiState();
        EXPECT_EQ(model->state().wifiPowerOn, c.radio) << c.name;
        EXPECT_EQ(model->state().wifiBand, c.band) << c.name;
    }
}

TEST(LinuxModelBackends, SleepAndSessionChangesExpirePairingWithTheirReason) {
    using platform::SessionEvent;
    // Screens going to sleep and the machine going to sleep share one reason. The three events for
    // coming back expect an empty list.
    const std::pair<SessionEvent, std::vector<std::string>> cases[] = {
        {SessionEvent::screensDidSleep, {"screens_sleep"}},
        {SessionEvent::willSleep, {"screens_sleep"}},
        {SessionEvent::sessionResignActive, {"session_inactive"}},
        {SessionEvent::didWake, {}},
        {SessionEvent::screensDidWake, {}},
        {SessionEvent::sessionBecomeActive, {}},
    };
    for (const auto& [event, reasons] : cases) {
        auto events = std::make_shared<platform::ScriptedSessionEvents>();
        ModelRig rig(std::make_shared<platform::ManualMainQueue>());
        rig.make({.xDisplay = ":none",
                  .systemBuses = false,
                  .wifi = std::make_shared<TestWiFi>(),
                  .sessionEvents = events});
        events->fire(event);
        // Read straight after fire() without running the manual queue, so the reason has to be
        // reported within the call itself.
        EXPECT_EQ(rig.closed, reasons) << static_cast<int>(event);
        // Observing ends with the backends.
        rig.backends.reset();
        // Dropping the rig's pointer must be enough, so nothing else, the model included, may keep
        // the backends observing.
        EXPECT_EQ(events->observerCount(), 0u);
    }
}

TEST(LinuxModelBackends, WithoutADisplayNothingMayBePostedOrCaptured) {
    ModelRig rig(std::make_shared<platform::ManualMainQueue>());
    rig.make({.xDisplay = ":none", .systemBuses = false});
    EXPECT_FALSE(rig.filled.system.mayPostEvents());
    EXPECT_FALSE(rig.filled.system.accessibilityTrusted());
    EXPECT_FALSE(rig.filled.screenCaptureGranted());
    // The request must answer no as well, not just the question whether access was already
    // granted.
    EXPECT_FALSE(rig.filled.requestScreenCaptureAccess());
    EXPECT_FALSE(rig.filled.system.lowPowerMode());
    // Checks that a clock function was filled in, without calling it; this slot has to be there
    // even with no display.
    EXPECT_TRUE(rig.filled.continuousNowNs);
}

TEST(LinuxModelBackends, TheBuildWritesTheCopysVersionAndBuildBesideTheProgram) {
    // The folder and both expected values are macros set by the build, so a build that leaves out
    // the version data, or writes other values, fails here.
    const auto info = CopyChecks::buildInfo(DUVELA_PROGRAM_DIR);
    EXPECT_EQ(info.version, DUVELA_TEST_SHORT_VERSION);
    EXPECT_EQ(info.build, DUVELA_TEST_BUILD_VERSION);
}

TEST(LinuxModelBackends, ThePowerSaverProfileIsLowPowerAndTheRefreshPlanFollowsIt) {
    PrivateBus bus;
    // Skipped, not failed, on a machine where the private bus cannot be started.
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    SystemServiceStandIns daemon(bus.address(), false, true, "balanced");
    ASSERT_TRUE(daemon.started());

    // A real event loop is needed here: bus messages reach the model while the test pumps this
    // queue.
    auto main = std::make_shared<platform::AsioMainQueue>();
    ModelRig rig(main);
    auto model = rig.make({.xDisplay = ":none",
                           .busAddress = bus.address(),
                           .wifi = std::make_shared<TestWiFi>(),
                           .sessionEvents = std::make_shared<platform::ScriptedSessionEvents>()});
    // Plans once under "balanced" to get a starting point without a note. The plan is not asked
    // for again below, so later changes must come from the profile signal.
    model->updateRefreshPlan();
    EXPECT_EQ(model->state().plannedRefreshNote, std::nullopt);

    daemon.setProfile("power-saver");
    // The limit is ten seconds in nanoseconds; pumping ends as soon as the note appears.
    ASSERT_TRUE(main->pumpUntil([&] { return model->state().plannedRefreshNote.has_value(); },
                                10'000'000'000));
    EXPECT_EQ(model->state().plannedRefreshNote, RefreshNote::lowPower);
    // A change among the other profiles is no change of low power.
    daemon.setProfile("performance");
    ASSERT_TRUE(
        main->pumpUntil([&] { return !model->state().plannedRefreshNote; }, 10'000'000'000));
    daemon.setProfile("balanced");
    // A condition that never holds pumps for the full 0.2 s, which gives an unwanted log line time
    // to appear.
    main->pumpUntil([] { return false; }, 200'000'000);
    const auto lines = logLines(*rig.logger, "low_power_mode");
    // Three switches, two lines: to "power-saver" logs on, to "performance" logs off, and to
    // "balanced" logs nothing since low power stays off. Fatal, because the lines are indexed
    // next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["on"], true);
    EXPECT_EQ(lines[1]["on"], false);
}

TEST(LinuxModelBackends, LogindsSleepAndSessionSignalsExpirePairing) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    SystemServiceStandIns logind(bus.address(), true, false);
    ASSERT_TRUE(logind.started());

    auto main = std::make_shared<platform::AsioMainQueue>();
    ModelRig rig(main);
    rig.make(
        {.xDisplay = ":none", .busAddress = bus.address(), .wifi = std::make_shared<TestWiFi>()});
    const auto settle = [&] { main->pumpUntil([] { return false; }, 200'000'000); };

    logind.prepareForSleep(true);
    // Waits for the first reason before the next signal is sent, so the order compared below is
    // certain.
    ASSERT_TRUE(main->pumpUntil([&] { return rig.closed.size() == 1; }, 10'000'000'000));
    logind.setSessionActive(false);
    ASSERT_TRUE(main->pumpUntil([&] { return rig.closed.size() == 2; }, 10'000'000'000));
    EXPECT_EQ(rig.closed, (std::vector<std::string>{"screens_sleep", "session_inactive"}));
    // Waking and coming back close nothing.
    logind.prepareForSleep(false);
    logind.setSessionActive(true);
    // One wait serves both signals; the count must still be 2 after it.
    settle();
    EXPECT_EQ(rig.closed.size(), 2u);
}

// Runs once for each kind of X server found installed; the server and the kind come from the base
// fixture.
class LinuxDesktop : public XServerTest {};

TEST_P(LinuxDesktop, PostingFollowsXTestAndTheScreenReadsUntilTheServerGoes) {
    auto access = platform::LinuxDesktopAccess::open(server->displayName());
    ASSERT_TRUE(access) << access.error();
    EXPECT_TRUE((*access)->mayPostEvents());
    EXPECT_TRUE((*access)->screenReadable());

    // A second server of the same kind, started without XTEST. Its screen can still be read but no
    // events may be posted, which shows that the two answers are worked out separately.
    auto withoutXTest = platform::EmbeddedXServer::start(
        {.kind = GetParam(), .extraArguments = {"-extension", "XTEST"}});
    ASSERT_TRUE(withoutXTest) << withoutXTest.error();
    auto plain = platform::LinuxDesktopAccess::open((*withoutXTest)->displayName());
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE((*plain)->mayPostEvents());
    EXPECT_TRUE((*plain)->screenReadable());

    // The access object was opened before the stop, so both answers must reflect the server as it
    // is now and not what open() found.
    server->stop();
    EXPECT_FALSE((*access)->mayPostEvents());
    EXPECT_FALSE((*access)->screenReadable());
}

TEST_P(LinuxDesktop, TheScreenSaverComingOnClosesPairing) {
    auto main = std::make_shared<platform::AsioMainQueue>();
    ModelRig rig(main);
    // With the buses off and no Wi-Fi interface, the screen saver of this server is what is left
    // to close the pairing.
    rig.make({.xDisplay = server->displayName(),
              .systemBuses = false,
              .wifi = std::make_shared<TestWiFi>()});
    EXPECT_TRUE(rig.filled.system.mayPostEvents());
    EXPECT_TRUE(rig.filled.screenCaptureGranted());

    // A separate connection, so the backends see a change made by another client.
    ScreenSaverSwitch other(server->displayName());
    ASSERT_TRUE(other.opened());
    other.activate();
    EXPECT_TRUE(main->pumpUntil([&] { return !rig.closed.empty(); }, 10'000'000'000));
    EXPECT_EQ(rig.closed, std::vector<std::string>{"screens_sleep"});
    // Coming back closes nothing more.
    other.reset();
    main->pumpUntil([] { return false; }, 200'000'000);
    EXPECT_EQ(rig.closed.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, LinuxDesktop, ::testing::ValuesIn(installedXKinds()),
                         xKindTestName);
// With no X server installed the list of kinds is empty and the suite has no instances, which
// GoogleTest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LinuxDesktop);

}  // namespace
}  // namespace duvela::testing
