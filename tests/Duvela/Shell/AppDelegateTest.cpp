// The delegate's rules on a model in virtual time: the launch and its quit timer, the bounded
// quit, the welcome's finish and the answer to a reopen.
#include <gtest/gtest.h>

#include "tests/Duvela/Shell/ShellRig.h"

namespace duvela {
namespace {

using testing::ShellRig;
using Decision = RelaunchRecovery::QuitDecision;

TEST(AppDelegate, QuitAfterTakesOnlyAFiniteNonNegativeWholeNumber) {
    // An empty result means that no quit timer is asked for; it differs from 0.0, which is a valid
    // time.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<double> seconds;
    };
    // The argument must be a number from its first character to its last, fractions and exponents
    // included; a leading space, a unit or a decimal comma rejects it. When the flag is repeated
    // the first one counts, so "1e1" before "3" gives 10. A finite value that is too large is held
    // to 86400, but infinity is rejected.
    const Case cases[] = {
        {{"--quit-after", "2.5"}, 2.5},
        {{"--no-welcome", "--quit-after", "0"}, 0.0},
        {{"--quit-after", "1e1", "--quit-after", "3"}, 10.0},
        {{"--quit-after"}, std::nullopt},
        // Held to a day, as the demo's seconds are: the timer's nanoseconds never overflow.
        {{"--quit-after", "1e300"}, 86'400.0},
        {{"--quit-after", "86401"}, 86'400.0},
        {{"--quit-after", "-1"}, std::nullopt},
        {{"--quit-after", "inf"}, std::nullopt},
        {{"--quit-after", "nan"}, std::nullopt},
        {{"--quit-after", " 2"}, std::nullopt},
        {{"--quit-after", "2s"}, std::nullopt},
        {{"--quit-after", "2,5"}, std::nullopt},
        {{"--quit-after", ""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(AppDelegate::quitAfterSeconds(c.arguments), c.seconds);
    }
}

TEST(AppDelegate, TheQuitDecisionEndsAtOnceRefusesOrTearsDownFirst) {
    // Every condition defaults to false, so a row names only what sets it apart from an ordinary
    // quit.
    struct Case {
        const char* name;
        bool demo = false;
        bool removing = false;
        bool removalAllowed = false;
        bool shuttingDown = false;
        bool secondRequest = false;
        Decision decision;
    };
    // A removal in progress refuses the quit until the removal itself allows it, and then the
    // normal teardown runs. A demo, a model that has already stopped, and a second request all end
    // at once.
    const Case cases[] = {
        {.name = "demo", .demo = true, .decision = Decision::now},
        {.name = "removing", .removing = true, .decision = Decision::cancel},
        {.name = "removal allows",
         .removing = true,
         .removalAllowed = true,
         .decision = Decision::cleanup},
        {.name = "model stopped itself", .shuttingDown = true, .decision = Decision::now},
        {.name = "second request", .secondRequest = true, .decision = Decision::now},
        {.name = "ordinary", .decision = Decision::cleanup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        // With the welcome seen and a phone paired before, the launch opens no welcome that would
        // get in the way of the quit.
        rig.store->set("didShowWelcome", platform::SettingValue(true));
        rig.store->set("hasPairedOnce", platform::SettingValue(true));
        rig.makeDelegate(c.demo ? std::optional<std::string>("menu") : std::nullopt);
        rig.delegate->didFinishLaunching();
        rig.main->runUntilIdle();
        // The conditions are set after the launch has settled, so they bear on the quit and not on
        // how the application started.
        rig.model->set(&ModelState::removingDuvela, c.removing);
        rig.removalQuitAllowed = c.removalAllowed;
        if (c.shuttingDown) rig.model->set(&ModelState::acceptGate, {true, true});
        // The queue is not run between the two requests, so the second one arrives while the first
        // teardown is still waiting.
        if (c.secondRequest) {
            ASSERT_EQ(rig.delegate->applicationShouldTerminate(), Decision::cleanup);
        }
        // A request made above may have changed the count, so only the difference belongs to the
        // request under test.
        const int endedBefore = rig.ended;

        EXPECT_EQ(rig.delegate->applicationShouldTerminate(), c.decision);
        // "Now" ends the loop before the teardown could answer.
        EXPECT_EQ(rig.ended - endedBefore, c.decision == Decision::now ? 1 : 0);
        EXPECT_EQ(rig.count("quit_refused_while_removing"), c.decision == Decision::cancel);
        // The watchdog is armed by a request that starts a teardown. In the second request's case
        // the first one armed it, and the count must stay at 1.
        EXPECT_EQ(rig.watchdog->armed.size(),
                  c.decision == Decision::cleanup || c.secondRequest ? 1u : 0u);
        // The teardown moves in steps: the queue starts it, the engine reports its stops, and the
        // queue then carries the end of the loop. A case may have no engine, so the stops are
        // finished only where there is one.
        rig.main->runUntilIdle();
        if (!rig.engines.empty()) rig.engine().finishStops();
        rig.main->runUntilIdle();
        if (c.decision == Decision::cleanup) {
            EXPECT_TRUE(rig.delegate->terminating());
            EXPECT_TRUE(rig.delegate->shutdownStarted()->value());
            // The total must be exactly one: the teardown ends the loop once, and app_quit is the
            // last event logged.
            EXPECT_EQ(rig.ended, 1);
            EXPECT_EQ(rig.events().back(), "app_quit");
        }
        if (c.decision == Decision::cancel) {
            EXPECT_FALSE(rig.delegate->terminating());
        }
    }
}

TEST(AppDelegate, AQuitWaitsForTheEnginesStopBeforeTheLoopEnds) {
    ShellRig rig;
    rig.store->set("didShowWelcome", platform::SettingValue(true));
    rig.store->set("hasPairedOnce", platform::SettingValue(true));
    rig.makeDelegate();
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    // Without accepting there would be no running engine to wait for, and the rest of the test
    // would prove nothing.
    ASSERT_TRUE(rig.model->state().accepting);
    EXPECT_EQ(rig.delegate->applicationShouldTerminate(), Decision::cleanup);
    rig.main->runUntilIdle();
    // The queue is idle and the shutdown has begun, yet the loop has not ended: what remains is
    // the engine's stop, which the next step delivers.
    EXPECT_TRUE(rig.delegate->shutdownStarted()->value());
    EXPECT_EQ(rig.ended, 0);
    rig.engine().finishStops();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.ended, 1);
    EXPECT_EQ(rig.events().back(), "app_quit");
}

TEST(AppDelegate, QuitAfterArmsATimerThatQuitsThroughTheNormalPath) {
    ShellRig rig;
    rig.arguments = {"--no-welcome", "--quit-after", "2.5"};
    rig.makeDelegate();
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    // The timer is logged when it is armed, with the seconds as parsed, before any virtual time
    // passes.
    const auto armed = testing::logLines(*rig.logger, "quit_after_armed");
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0]["seconds"], 2.5);
    EXPECT_TRUE(rig.windows->calls.empty()) << "--no-welcome";

    // 2.4 seconds stay short of the 2.5 asked for; 0.2 more make 2.6 and pass it. The clock is the
    // rig's own, so the test does not wait.
    rig.advance(2.4);
    EXPECT_FALSE(rig.delegate->terminating());
    rig.advance(0.2);
    EXPECT_TRUE(rig.delegate->terminating());
    // The timer only asks for the quit; as in any other quit, the engine's stop has to arrive
    // before the loop ends.
    if (!rig.engines.empty()) rig.engine().finishStops();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.ended, 1);
    EXPECT_EQ(rig.events().back(), "app_quit");
}

TEST(AppDelegate, ADemoRunShowsItsWindowsOnlyAndQuitsAtOnce) {
    ShellRig rig;
    rig.makeDelegate("pairing-beside");
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.demoShown, 1);
    // A demo does not count as launched, so a reopen is answered with false and neither opens a
    // window nor brings the application to the front.
    EXPECT_FALSE(rig.delegate->launched());
    EXPECT_EQ(rig.delegate->applicationShouldHandleReopen(false), false);
    EXPECT_TRUE(rig.windows->calls.empty());
    EXPECT_EQ(rig.activations, 0);
}

TEST(AppDelegate, TheWelcomeFinishStartsAcceptingOnceOnTheFirstFinishWithPermission) {
    struct Case {
        const char* name;
        bool capture;
        std::optional<bool> storedFinished;
        bool didShow = false;
        bool seenWithPermission = false;
        bool accepting = false;
        bool starts;
    };
    // Accepting starts when capture is allowed, nothing is accepting yet and no earlier finish
    // with permission is known. A stored true settles the last point at once. With nothing stored,
    // the two older settings decide, so a welcome already seen with permission counts as finished;
    // a stored false overrides them and still starts.
    const Case cases[] = {
        {.name = "first finish", .capture = true, .storedFinished = {}, .starts = true},
        {.name = "no permission", .capture = false, .storedFinished = {}, .starts = false},
        {.name = "finished before", .capture = true, .storedFinished = true, .starts = false},
        {.name = "stored false",
         .capture = true,
         .storedFinished = false,
         .didShow = true,
         .seenWithPermission = true,
         .starts = true},
        {.name = "older run saw it",
         .capture = true,
         .storedFinished = {},
         .didShow = true,
         .seenWithPermission = true,
         .starts = false},
        {.name = "already accepting",
         .capture = true,
         .storedFinished = {},
         .accepting = true,
         .starts = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        rig.screenCapture = c.capture;
        // Absent and false are different answers here, so the key is written only when the case
        // gives a value.
        if (c.storedFinished)
            rig.store->set("welcomeFinishedWithPermission",
                           platform::SettingValue(*c.storedFinished));
        rig.store->set("didShowWelcome", platform::SettingValue(c.didShow));
        rig.store->set("welcomeSeenWithPermission", platform::SettingValue(c.seenWithPermission));
        // Both settings are needed for the launch to begin accepting by itself, which the
        // assertion after the launch confirms.
        rig.store->set("acceptOnLaunch", platform::SettingValue(c.accepting));
        rig.store->set("hasPairedOnce", platform::SettingValue(c.accepting));
        rig.arguments = {"--no-welcome"};
        rig.makeDelegate();
        rig.delegate->didFinishLaunching();
        rig.main->runUntilIdle();
        ASSERT_EQ(rig.model->state().accepting, c.accepting);
        // Each start of accepting makes an engine, so a growing count shows that one happened.
        const auto enginesBefore = rig.engines.size();

        rig.delegate->finishWelcome();
        rig.main->runUntilIdle();
        EXPECT_EQ(rig.engines.size() - enginesBefore, c.starts ? 1u : 0u);
        EXPECT_TRUE(rig.model->state().didShowWelcome);
        // With permission the finish is recorded as true, even in the cases where it starts
        // nothing. Without permission the stored value stays as it was, and an absent one stays
        // absent, so that a later finish with permission can still be the first.
        EXPECT_EQ(rig.memory().value("welcomeFinishedWithPermission"),
                  c.capture          ? std::optional(platform::SettingValue(true))
                  : c.storedFinished ? std::optional(platform::SettingValue(*c.storedFinished))
                                     : std::nullopt);
        // A second finish (the close after the finish action) starts nothing more.
        rig.delegate->finishWelcome();
        rig.main->runUntilIdle();
        EXPECT_EQ(rig.engines.size() - enginesBefore, c.starts ? 1u : 0u);
    }
}

TEST(AppDelegate, TheWelcomeOpensOnceAndComesToFrontWhenCaptureIsAllowed) {
    ShellRig rig;
    rig.screenCapture = false;
    rig.makeDelegate();
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    // The window is made and then raised. As capture is not allowed yet, showing it must not count
    // as seen with permission.
    EXPECT_EQ(rig.windows->calls, (std::vector<std::string>{"makeWelcome", "raiseWelcome"}));
    EXPECT_TRUE(rig.model->state().welcomeShowing);
    EXPECT_FALSE(rig.model->state().welcomeSeenWithPermission);

    // Allowed while it shows: to front over other applications, logged and announced.
    rig.screenCapture = true;
    // The rig's new answer reaches the model only through this check; changing the rig alone does
    // nothing.
    rig.model->checkScreenCaptureAccess();
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.windows->calls.back(), "raiseWelcome over");
    EXPECT_EQ(rig.count("welcome_front"), 1u);
    EXPECT_EQ(rig.announcements.back(),
              "画面収録を許可しました。次は「iPhone を登録」を押します。");
    EXPECT_TRUE(rig.model->state().welcomeSeenWithPermission);

    // The finish action finishes, then closes: accepting starts once.
    const auto engines = rig.engines.size();
    // Stands for the user's finish action in the window. The one new engine shows that the close
    // which follows does not start accepting a second time.
    rig.windows->finish();
    rig.main->runUntilIdle();
    EXPECT_FALSE(rig.model->state().welcomeShowing);
    EXPECT_EQ(rig.engines.size(), engines + 1);
    EXPECT_EQ(rig.windows->calls.back(), "closeWelcome");

    // Allowed again while hidden: nothing happens to it; shown again: the same window.
    rig.delegate->welcomeFront();
    // The count is still the 1 from before, since a hidden welcome must not be pulled to the
    // front.
    EXPECT_EQ(rig.count("welcome_front"), 1u);
    rig.delegate->showWelcome();
    EXPECT_EQ(rig.windows->calls.back(), "raiseWelcome");
    // Closing keeps the window, so showing it again raises the same one; the single makeWelcome
    // covers the whole test.
    EXPECT_EQ(std::ranges::count(rig.windows->calls, "makeWelcome"), 1);
    EXPECT_TRUE(rig.model->state().welcomeShowing);
}

TEST(AppDelegate, AClosedWelcomeWithoutPermissionOnlyHides) {
    ShellRig rig;
    rig.screenCapture = false;
    rig.makeDelegate();
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    // Closing without permission is not a finish: didShowWelcome stays false and accepting does
    // not start.
    rig.windows->closeWelcome();
    rig.main->runUntilIdle();
    EXPECT_FALSE(rig.model->state().welcomeShowing);
    EXPECT_FALSE(rig.model->state().didShowWelcome);
    EXPECT_FALSE(rig.model->state().accepting);
}

// The quit closes the welcome as it closes every window: the welcome is left unanswered, to show
// at the next start, and no listener starts on the way out.
TEST(AppDelegate, AQuitThatClosesTheWelcomeLeavesItUnfinished) {
    ShellRig rig;
    rig.makeDelegate();
    rig.delegate->didFinishLaunching();
    rig.main->runUntilIdle();
    ASSERT_TRUE(rig.model->state().welcomeShowing);
    const auto engines = rig.engines.size();

    // The quit is requested before the window closes, and this order is the point: the close
    // arrives while the delegate is already on its way out and must not be taken for the user's
    // finish.
    EXPECT_EQ(rig.delegate->applicationShouldTerminate(), Decision::cleanup);
    rig.windows->closeWelcome();
    rig.main->runUntilIdle();
    EXPECT_FALSE(rig.model->state().welcomeShowing);
    EXPECT_FALSE(rig.model->state().didShowWelcome);
    // Both keys must be absent, not stored as false, so that the next start finds the welcome as
    // if it had never been answered.
    EXPECT_FALSE(rig.memory().value("didShowWelcome").has_value());
    EXPECT_FALSE(rig.memory().value("welcomeFinishedWithPermission").has_value());
    EXPECT_EQ(rig.engines.size(), engines);
    EXPECT_TRUE(rig.model->needsWelcome());
}

// Whatever it shows, the application comes to the front: a window that is open may be covered or
// on another workspace.
TEST(AppDelegate, AReopenLogsOpensTheWelcomeOrTheReopenWindowAndComesToTheFront) {
    struct Case {
        const char* name;
        bool paired;
        bool welcomeDone;
        bool visible;
        bool menuWindow;
        std::vector<std::string> calls;
    };
    // An open window means that nothing else is opened. Otherwise a phone never paired or a
    // welcome still due brings the welcome, and only a paired user who is done with it gets the
    // reopen window. The logged menu_window follows the pairing and the welcome alone, so it is
    // true in the fourth case although no window is opened.
    const Case cases[] = {
        {"never paired", false, true, false, false, {"makeWelcome", "raiseWelcome"}},
        {"paired", true, true, false, true, {"showReopenWindow"}},
        {"paired, welcome due", true, false, false, false, {"makeWelcome", "raiseWelcome"}},
        {"a window shows", true, true, true, true, {}},
        {"a window shows, never paired", false, true, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig;
        rig.store->set("hasPairedOnce", platform::SettingValue(c.paired));
        rig.store->set("didShowWelcome", platform::SettingValue(c.welcomeDone));
        rig.store->set("welcomeSeenWithPermission", platform::SettingValue(c.welcomeDone));
        // Keeps the launch from opening the welcome, so every recorded window call comes from the
        // reopen. The flag does not hold the reopen back from showing the welcome.
        rig.arguments = {"--no-welcome"};
        rig.makeDelegate();
        rig.delegate->didFinishLaunching();
        rig.main->runUntilIdle();

        // The answer is false in every case, also when a window is visible, because the delegate
        // does the showing itself.
        EXPECT_FALSE(rig.delegate->applicationShouldHandleReopen(c.visible));
        const auto lines = testing::logLines(*rig.logger, "app_reopen");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["visible_windows"], c.visible);
        EXPECT_EQ(lines[0]["menu_window"], c.menuWindow);
        EXPECT_EQ(rig.windows->calls, c.calls);
        EXPECT_EQ(rig.activations, 1);
    }
}

}  // namespace
}  // namespace duvela
