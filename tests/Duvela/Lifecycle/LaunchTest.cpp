// The launch sequence from stored facts to the steps it takes, the screen-capture poll, update
// detection, and the relaunch with its markers.
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {
namespace {

using S = ModelState;

// Each row gets a fresh rig, stores its facts, launches once and checks whether accepting began.
// Screen capture access is needed in the rows that accept; the other facts decide only once it is
// there.
TEST(Launch, FactsDecideTheAutomaticStart) {
    struct Case {
        const char* name;
        bool capture;
        std::optional<bool> acceptOnLaunch;  // none: not stored
        bool welcomeDone;
        std::vector<std::string> arguments;
        std::optional<double> markerAge;  // seconds before the launch
        bool accepting;
        std::vector<std::string> loggedInOrder;
    };
    // An acceptOnLaunch that was never stored counts as on, as the first row shows. A fresh
    // relaunch marker overrides a stored false: at 100 s it still does, at 200 s it no longer
    // does, so the age limit lies between the two.
    const std::vector<Case> cases = {
        {"defaults with the welcome done", true, std::nullopt, true, {}, {}, true, {}},
        {"without screen capture", false, std::nullopt, true, {}, {}, false, {}},
        {"accept on launch off", true, false, true, {}, {}, false, {}},
        {"first run", true, std::nullopt, false, {}, {}, false, {}},
        {"first run with --no-welcome", true, std::nullopt, false, {"--no-welcome"}, {}, true, {}},
        {"relaunch marker 100 s old",
         true,
         false,
         true,
         {},
         100.0,
         true,
         {"accept_after_relaunch"}},
        {"relaunch marker 200 s old", true, false, true, {}, 200.0, false, {}},
    };
    for (const auto& c : cases) {
        LifecycleRig rig;
        rig.screenCapture = c.capture;
        rig.arguments = c.arguments;
        if (c.acceptOnLaunch)
            rig.store->set("acceptOnLaunch", platform::SettingValue(*c.acceptOnLaunch));
        if (c.welcomeDone) {
            rig.store->set("didShowWelcome", platform::SettingValue(true));
            rig.store->set("hasPairedOnce", platform::SettingValue(true));
        }
        // The clock moves before the marker is stored, because the marker's date is counted back
        // from rig.now().
        rig.main->advance(1'000'000'000'000);
        if (c.markerAge)
            rig.storeDate("acceptAfterRelaunchAt",
                          rig.now() - std::chrono::milliseconds(
                                          static_cast<std::int64_t>(*c.markerAge * 1000)));
        // The model is made only after settings, arguments and marker are in place, since
        // finishLaunching decides from them.
        rig.make();
        rig.model->finishLaunching();
        rig.main->runUntilIdle();
        EXPECT_TRUE(rig.model->state().hasLaunched) << c.name;
        EXPECT_EQ(rig.model->state().accepting, c.accepting) << c.name;
        // An engine is created only when accepting starts, so a launch that does not accept leaves
        // the list empty.
        EXPECT_EQ(rig.engines.size(), c.accepting ? 1u : 0u) << c.name;
        // The marker is read once, then gone.
        EXPECT_FALSE(rig.memory().value("acceptAfterRelaunchAt").has_value()) << c.name;
        // Only the marker that took effect is logged. The 200 s row expects no line, although its
        // marker is removed as well.
        EXPECT_EQ(rig.count("accept_after_relaunch"), c.loggedInOrder.size()) << c.name;
        // The poll runs just while access is missing; with access granted at launch there is
        // nothing to wait for.
        EXPECT_EQ(rig.model->permissionTimerRunning(), !c.capture) << c.name;
        // No row stores pairingFormat, so each one takes the migration path. The list is the same
        // whether or not the launch accepts.
        EXPECT_EQ(rig.steps->calls,
                  (std::vector<std::string>{"macPairingID", "purgeLegacyLinkKeys", "migratePairing",
                                            "restorePendingReplacements"}))
            << c.name;
    }
}

TEST(Launch, PairingStepsReconcileOnceMigrated) {
    LifecycleRig rig;
    rig.store->set("pairingFormat", platform::SettingValue(std::int64_t{2}));
    rig.make();
    rig.model->finishLaunching();
    // The steps are checked without running the main queue, so finishLaunching must have called
    // them, in this order, before it returns. reconcilePairedDevices takes the place that
    // migratePairing has when no format is stored.
    EXPECT_EQ(rig.steps->calls,
              (std::vector<std::string>{"macPairingID", "purgeLegacyLinkKeys",
                                        "reconcilePairedDevices", "restorePendingReplacements"}));
}

// Only a format that reads as an older one is migrated: a marker of another kind reconciles.
TEST(Launch, AFormatMarkerOfAnotherKindReconciles) {
    // The string, the double and the bool all differ in kind from the integer 2 used above. A
    // value of the wrong kind is therefore not treated like a missing one, which migrates.
    for (const auto& stored : {platform::SettingValue(std::string("2")),
                               platform::SettingValue(2.0), platform::SettingValue(true)}) {
        LifecycleRig rig;
        rig.store->set("pairingFormat", stored);
        rig.make();
        rig.model->finishLaunching();
        EXPECT_EQ(rig.steps->calls, (std::vector<std::string>{"macPairingID", "purgeLegacyLinkKeys",
                                                              "reconcilePairedDevices",
                                                              "restorePendingReplacements"}));
    }
}

// A relaunch marker that is not a date is not this program's: it is left where it is. One far
// beyond what the clock holds reads as absent.
TEST(Launch, ARelaunchMarkerThatIsNotADateStays) {
    for (const auto& stored :
         {platform::SettingValue(std::string("soon")), platform::SettingValue(9.3e9),
          platform::SettingValue(-9.3e9), platform::SettingValue(std::int64_t{-9'000'000'000})}) {
        LifecycleRig rig;
        // With access granted, a missing permission cannot be the reason why the marker has no
        // effect.
        rig.screenCapture = true;
        rig.store->set("acceptAfterRelaunchAt", stored);
        rig.make();
        rig.model->finishLaunching();
        rig.main->runUntilIdle();
        // The stored value must come back unchanged in kind and content, whereas a valid marker is
        // erased when it is read.
        EXPECT_EQ(rig.memory().value("acceptAfterRelaunchAt"), stored);
        EXPECT_EQ(rig.count("accept_after_relaunch"), 0u);
    }
}

TEST(Launch, UpdateDetection) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> lastBuild;
        bool welcomeShown;
        std::string build;
        bool logged;
        std::optional<std::int64_t> storedAfter;
    };
    // An update is logged when the build number is above the stored one, or when none is stored
    // but the welcome was shown, which proves an earlier run. "1.2" is not a whole number and the
    // row of twenty nines exceeds a 64-bit integer; both leave the stored 41 alone.
    const std::vector<Case> cases = {
        {"newer build", 41, false, "42", true, 42},
        {"same build", 42, true, "42", false, 42},
        {"first installation", std::nullopt, false, "42", false, 42},
        {"ran before build numbers", std::nullopt, true, "42", true, 42},
        {"not a number", 41, true, "1.2", false, 41},
        {"overflow", 41, true, "99999999999999999999", false, 41},
    };
    for (const auto& c : cases) {
        LifecycleRig rig;
        rig.build = c.build;
        if (c.lastBuild) rig.store->set("lastLaunchedBuild", platform::SettingValue(*c.lastBuild));
        if (c.welcomeShown) rig.store->set("didShowWelcome", platform::SettingValue(true));
        rig.make();
        rig.model->finishLaunching();
        const auto updated = logLines(*rig.logger, "app_updated");
        ASSERT_EQ(updated.size(), c.logged ? 1u : 0u) << c.name;
        // from_build is null when an earlier run is known only from the welcome, so a reader of
        // the log can tell it from a real number.
        if (c.logged) {
            EXPECT_EQ(updated[0]["to_build"], 42) << c.name;
            if (c.lastBuild)
                EXPECT_EQ(updated[0]["from_build"], *c.lastBuild) << c.name;
            else
                EXPECT_TRUE(updated[0]["from_build"].is_null()) << c.name;
            EXPECT_EQ(rig.model->state().updatedToVersion, "1.4") << c.name;
        }
        // A first installation logs nothing but still stores 42, which gives the next launch a
        // number to compare with.
        const auto stored = rig.memory().value("lastLaunchedBuild");
        if (c.storedAfter)
            EXPECT_EQ(stored, platform::SettingValue(*c.storedAfter)) << c.name;
        else
            EXPECT_FALSE(stored.has_value()) << c.name;
    }
}

TEST(Launch, ThePollFindsAGrantAndARevocation) {
    LifecycleRig rig;
    rig.screenCapture = false;
    rig.store->set("didShowWelcome", platform::SettingValue(true));
    rig.store->set("hasPairedOnce", platform::SettingValue(true));
    rig.make();
    int granted = 0;
    rig.model->onScreenCaptureGranted = [&] { ++granted; };
    rig.model->finishLaunching();
    rig.advance(4);
    EXPECT_FALSE(rig.model->state().accepting);

    rig.screenCapture = true;
    // Nothing calls checkScreenCaptureAccess here: the timer alone has to notice the grant within
    // these two seconds, start accepting and then stop itself.
    rig.advance(2);
    EXPECT_TRUE(rig.model->state().accepting);
    EXPECT_FALSE(rig.model->permissionTimerRunning());
    EXPECT_EQ(granted, 1);
    auto access = logLines(*rig.logger, "screen_capture_access");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["granted"], true);

    rig.screenCapture = false;
    // The timer stopped at the grant, so the revocation is found by an explicit check. That check
    // stops the engine and starts the timer again, so a later grant can be noticed.
    rig.model->checkScreenCaptureAccess();
    EXPECT_FALSE(rig.model->state().accepting);
    EXPECT_EQ(rig.engine().stopReasons, std::vector<std::string>{"macStopped"});
    EXPECT_EQ(rig.count("accept_stopped_permission_revoked"), 1u);
    EXPECT_TRUE(rig.model->permissionTimerRunning());
}

TEST(Launch, MisplacedCopyAndMoveMarker) {
    struct Case {
        bool misplaced;
        double movedAgo;
        bool failed;
    };
    // A move counts as failed only if the copy is still misplaced and the marker is recent. 30 s
    // qualifies and 200 s does not; a copy that is in place has moved successfully, however fresh
    // the marker.
    for (const Case c : {Case{true, 30, true}, Case{true, 200, false}, Case{false, 30, false}}) {
        LifecycleRig rig;
        rig.main->advance(1'000'000'000'000);
        rig.storeDate("movedToApplicationsAt",
                      rig.now() - std::chrono::seconds(static_cast<int>(c.movedAgo)));
        rig.misplaced = c.misplaced;
        rig.make();
        rig.model->finishLaunching();
        // The marker is erased in all three cases, so one move can be reported by one launch at
        // most.
        EXPECT_FALSE(rig.memory().value("movedToApplicationsAt").has_value());
        EXPECT_EQ(rig.model->state().runningFromMisplacedCopy, c.misplaced);
        EXPECT_EQ(rig.model->state().moveToApplicationsFailed, c.failed);
        EXPECT_EQ(rig.count("misplaced_copy"), c.misplaced ? 1u : 0u);
        const auto after = logLines(*rig.logger, "misplaced_after_move");
        ASSERT_EQ(after.size(), c.failed ? 1u : 0u);
        if (c.failed) {
            EXPECT_EQ(after[0]["path"], "/media/duvela/Duvela");
        }
    }
}

TEST(Launch, PowerAndSleepObservers) {
    LifecycleRig rig;
    rig.make();
    std::vector<std::string> stops;
    // The callback stands in for the pairing code and records the reason: true is passed on as
    // screens_sleep, false as session_inactive.
    rig.model->expirePairing = [&](const std::string& reason) { stops.push_back(reason); };
    rig.model->handleWorkspaceSleep(true);
    rig.model->handleWorkspaceSleep(false);
    EXPECT_EQ(stops, (std::vector<std::string>{"screens_sleep", "session_inactive"}));
    rig.model->handlePowerStateChange();
    const auto power = logLines(*rig.logger, "low_power_mode");
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0]["on"], false);
}

// The order matters: store the marker, stop the engine, open the new copy, and quit only once the
// opening has succeeded.
TEST(Relaunch, ANewCopyTakesOver) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.model->relaunch();
    // The marker is already stored while the engine is still stopping. The new copy reads it at
    // launch to accept again.
    EXPECT_TRUE(rig.memory().value("acceptAfterRelaunchAt").has_value());
    EXPECT_EQ(rig.engine().stopReasons, std::vector<std::string>{"macRelaunch"});
    EXPECT_FALSE(rig.pendingOpen);  // the new copy starts only once the engine let go
    rig.engine().finishStops();
    rig.main->runUntilIdle();
    ASSERT_TRUE(rig.pendingOpen);
    // Reports success to the model's callback, which logs the opening and then terminates, so
    // app_quit is the last event.
    rig.pendingOpen(true, std::nullopt);
    EXPECT_EQ(rig.terminations, 1);
    const auto events = rig.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "app_relaunch_opened");
    EXPECT_EQ(events.back(), "app_quit");
}

TEST(Relaunch, AFailedCopyAcceptsAgain) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.model->relaunch();
    rig.engine().finishStops();
    rig.main->runUntilIdle();
    rig.pendingOpen(false, "no such program");
    EXPECT_EQ(rig.terminations, 0);
    const auto failed = logLines(*rig.logger, "app_relaunch_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "no such program");
    // The marker is withdrawn after the failure; left behind, it could make a later launch accept
    // even with acceptOnLaunch off.
    EXPECT_FALSE(rig.memory().value("acceptAfterRelaunchAt").has_value());
    EXPECT_TRUE(rig.model->state().relaunchFailed);
    EXPECT_FALSE(rig.model->state().acceptGate.shuttingDown);
    // Accepting resumes once the start gap after the stop has passed.
    rig.advance(0.3);
    EXPECT_TRUE(rig.model->state().accepting);
    // Accepting again creates a second engine; the stopped one is not reused.
    EXPECT_EQ(rig.engines.size(), 2u);
}

TEST(Relaunch, NoMarkerWhenNothingWasAccepting) {
    LifecycleRig rig;
    rig.store->set("acceptOnLaunch", platform::SettingValue(false));
    rig.make();
    rig.model->finishLaunching();
    rig.model->relaunch();
    EXPECT_FALSE(rig.memory().value("acceptAfterRelaunchAt").has_value());
    // With no engine to stop, the opening is requested inside relaunch itself, without a turn of
    // the main queue.
    ASSERT_TRUE(rig.pendingOpen);
    rig.pendingOpen(false, std::nullopt);
    const auto failed = logLines(*rig.logger, "app_relaunch_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0]["error"].is_null());
    // A failed relaunch restores what was there before, and here nothing was accepting.
    EXPECT_FALSE(rig.model->state().accepting);
}

TEST(Relaunch, QuitInFavourOfTheInstalledCopy) {
    struct Case {
        bool misplaced;
        std::optional<double> markerAgo;
        bool switching;
        bool keyLeft;
    };
    // The switch needs a misplaced copy and a recent marker: 30 s counts, 200 s is too old. A copy
    // that is in place ignores the marker, however fresh.
    for (const Case c : {Case{true, 30.0, true, false}, Case{true, 200.0, false, false},
                         Case{false, 30.0, false, true}}) {
        LifecycleRig rig;
        rig.main->advance(1'000'000'000'000);
        rig.misplaced = c.misplaced;
        rig.launchAccepting();
        // This marker is stored after the launch because prepareQuitForSwitch is what reads it.
        rig.storeDate("switchToApplicationsAt",
                      rig.now() - std::chrono::seconds(static_cast<int>(*c.markerAgo)));
        rig.model->prepareQuitForSwitch();
        // A misplaced copy uses up the marker even when it is too old, while a copy in place
        // leaves it stored.
        EXPECT_EQ(rig.memory().value("switchToApplicationsAt").has_value(), c.keyLeft);
        EXPECT_EQ(rig.model->state().quitReason, c.switching ? "macRelaunch" : "macStopped");
        EXPECT_EQ(rig.count("switch_to_applications_quit"), c.switching ? 1u : 0u);
        // All three copies were accepting, yet only the switch stores the relaunch marker; an
        // ordinary quit must not make the next launch accept.
        EXPECT_EQ(rig.memory().value("acceptAfterRelaunchAt").has_value(), c.switching);
    }
}

}  // namespace
}  // namespace duvela::testing
