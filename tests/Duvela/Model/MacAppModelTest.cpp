/*
 * Drives the application model by hand on a manual queue with a fake engine, and checks what it
 * tells its views, its engine and its settings store. A test sets up a Rig, builds the model,
 * usually lets it accept, and then plays the engine's part by setting a phase and reporting the
 * change. Posted work waits until the queue is run or advanced, so the place of those calls
 * decides which state a check sees. A listener restart has two halves: the old engine is asked to
 * stop, and only after that stop has finished and a gap has passed does a new fake join the rig's
 * list.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Model/MacAppModel.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/FakeEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using platform::MemorySettingsStore;
using platform::SettingValue;
using testing::FakeEngine;
using Phase = MacAppModel::Phase;
using S = ModelState;
using Date = MacAppModel::Date;

// The rig's wall clock is this instant plus the queue's time, so dates are the same on every run
// and move only when a test advances the queue.
const Date t0 = Date(std::chrono::seconds(1'790'000'000));

ReceiverPeer peerOn(ConnectionRoute route) {
    return ReceiverPeer("iPhone", "iPhone18,1", "27.2", "-", std::nullopt, route);
}

PairedDevice device(std::string id) {
    return PairedDevice(std::move(id), "iPhone", "iPhone18,1", {});
}

// A model on the manual queue with fakes for the engine, the store and the system.
struct Rig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    // A test may put another store here before make; memory() is then not allowed, because its
    // cast is unchecked.
    std::shared_ptr<platform::SettingsStore> store = std::make_shared<MemorySettingsStore>();
    // One entry per engine the model asked for, so the size counts the listener starts. Old
    // engines stay held here and can still be inspected or made to report late.
    std::vector<std::shared_ptr<FakeEngine>> engines;
    // mayPost, trusted, lowPower and keysUsable are read through callbacks, so a test can flip
    // them while the model lives. The store, directLink and keychain are handed over in make and
    // must be set before it.
    bool mayPost = false;
    bool trusted = false;
    bool lowPower = false;
    // The listener rules for direct connection are written for a host that offers the link.
    bool directLink = true;
    bool keysUsable = true;
    std::shared_ptr<PairingSecretStore> keychain;
    std::vector<std::string> announcements;
    std::shared_ptr<MacAppModel> model;

    // Can be called again on the same rig: the new model then starts from what the previous one
    // left in the store, as after a relaunch. The callbacks hold the rig's address, so the rig
    // must not move and must outlive the calls.
    std::shared_ptr<MacAppModel> make(std::optional<std::string> demo = std::nullopt) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = store;
        services.wallNow = [this] { return t0 + std::chrono::nanoseconds(main->nowNs()); };
        services.system.mayPostEvents = [this] { return mayPost; };
        services.system.accessibilityTrusted = [this] { return trusted; };
        services.system.lowPowerMode = [this] { return lowPower; };
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        services.system.offersDirectLink = directLink;
        services.screenCaptureGranted = [] { return true; };
        services.refreshLinkKeys = [this] { return keysUsable; };
        services.pairingKeychain = keychain;
        services.makeEngine = [this](EngineOptions options, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            auto engine = std::make_shared<FakeEngine>(options);
            engines.push_back(engine);
            return engine;
        };
        model = MacAppModel::make(std::move(services), std::move(demo));
        model->announce = [this](const std::string& text) { announcements.push_back(text); };
        return model;
    }
    // The newest engine; the model must have started one, since back() on an empty list is
    // undefined.
    FakeEngine& engine() { return *engines.back(); }
    MemorySettingsStore& memory() { return static_cast<MemorySettingsStore&>(*store); }

    // Accepting with the listener up.
    void accept() {
        // A launched model with screen capture allowed, as after the launch sequence.
        if (!model->state().hasLaunched) model->set(&S::hasLaunched, true);
        model->startAccepting(true, "macStopped");
        // The start may post work, so the queue is drained before a test looks at the engine or
        // the state.
        main->runUntilIdle();
    }
    void engineShows(Phase phase) {
        // Setting the phase changes only the fake. The model learns of it through notifyChanged,
        // and the queue is then run for whatever the model posted in answer.
        engine().setPhase(std::move(phase));
        engine().notifyChanged();
        main->runUntilIdle();
    }
    // Lets a stop finish and the start gap pass.
    void finishStopAndGap() {
        // The gap can only run once the old engine has finished stopping, so this comes before the
        // clock moves. With no engine the index wraps around and at() throws.
        engines.at(engines.size() - 1)->finishStops();
        // On the queue's nanosecond clock this is 0.4 s, enough for the start gap to pass.
        main->advance(400'000'000);
    }
};

TEST(MacAppModel, EqualStoreIsSilentAndHooksAlwaysRun) {
    Rig rig;
    auto model = rig.make();
    int notified = 0;
    model->subscribe([&] { ++notified; });

    // The report starts hidden, so this store changes nothing and must not notify.
    model->set(&S::showReport, false);
    EXPECT_EQ(notified, 0);
    model->set(&S::showReport, true);
    EXPECT_EQ(notified, 1);

    // Closing the settings also closes its inner panes, even when it was closed already.
    model->set(&S::showMoreSettings, true);
    model->set(&S::showSupportPage, true);
    notified = 0;
    // The settings were never open, so this store itself is silent. Its hook still runs and closes
    // two open panes, which makes exactly two notifications.
    model->set(&S::showSettings, false);
    EXPECT_FALSE(model->state().showMoreSettings);
    EXPECT_FALSE(model->state().showSupportPage);
    EXPECT_EQ(notified, 2);

    // An unchanged setting is stored and applied again without telling the views.
    rig.accept();
    const auto applies = rig.engine().applied.size();
    // The key is removed first so that finding it again below proves that the equal store wrote
    // it.
    rig.memory().remove("keepDisplayAwake");
    notified = 0;
    model->set(&S::keepDisplayAwake, false);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(rig.memory().values().at("keepDisplayAwake"), SettingValue(false));
    EXPECT_EQ(rig.engine().applied.size(), applies + 1);

    // The same phase again still runs its hook, which may install a postponed update.
    int installs = 0;
    model->updater().set(&AppUpdater::State::postponedVersion, std::optional<std::string>("0.37"));
    model->updater().setPostponedInstall([&] { ++installs; });
    notified = 0;
    model->setPhase(model->state().phase);
    EXPECT_EQ(notified, 1);  // only the updater's callback field changed
    EXPECT_EQ(installs, 1);
}

TEST(MacAppModel, PostponedUpdateInstallsOnlyWhenTheDisplayIsFree) {
    Rig rig;
    auto model = rig.make();
    int installs = 0;
    model->updater().set(&AppUpdater::State::postponedVersion, std::optional<std::string>("0.37"));
    model->updater().setPostponedInstall([&] { ++installs; });
    // A streaming phone occupies the display, so the phase hook leaves the update waiting.
    model->setPhase(Phase::streaming(peerOn(ConnectionRoute::wifi)));
    EXPECT_EQ(installs, 0);
    // Listening alone would allow the install, but a removal in progress holds it back as well.
    model->set(&S::removingDuvela, true);
    model->setPhase(Phase::listening());
    EXPECT_EQ(installs, 0);
    model->set(&S::removingDuvela, false);
    // A failed engine also leaves the display free, so this phase store lets the install through.
    model->setPhase(Phase::failed(EngineFailure{}));
    EXPECT_EQ(installs, 1);
    // The version went with the install: no banner is left offering it.
    EXPECT_FALSE(model->updater().state().postponedVersion.has_value());
}

TEST(MacAppModel, WrongTypedSettingsFileGivesDefaultsAndStaysUntouched) {
    testing::TemporaryDirectory home;
    const auto path = home.path() / "duvela" / "settings.json";
    std::filesystem::create_directories(path.parent_path());
    // The values are chosen so that a lenient conversion would show. The integer 0 for
    // smoothMotion would turn into false, while the expected default is true, and "12" would give
    // 12 seconds instead of 30. "Large" has the right type but not the stored spelling, which is
    // "large".
    const std::string text = R"({"format":1,"values":{"directConnect":{"string":"false"},)"
                             R"("lingerSeconds":{"string":"12"},"textSize":{"string":"Large"},)"
                             R"("placement":{"string":"up"},"quality":{"real":1e300},)"
                             R"("smoothMotion":{"integer":0},"acceptOnLaunch":{"real":0}}})";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the store opens it.
    std::ofstream(path) << text;
    const auto readFile = [&] {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };

    Rig rig;
    auto opened = platform::FileSettingsStore::open(path);
    ASSERT_TRUE(opened);
    // Nothing was set aside: the file as a whole is readable, and only its single values are
    // unusable.
    ASSERT_FALSE(opened->setAside);
    rig.store = opened->store;
    auto model = rig.make();
    const auto& s = model->state();
    EXPECT_TRUE(s.directConnect);
    EXPECT_TRUE(s.smoothMotion);
    EXPECT_TRUE(s.acceptOnLaunch);
    EXPECT_EQ(s.lingerSeconds, 30.0);
    EXPECT_EQ(s.textSize, TextSizePreference::standard);
    EXPECT_EQ(s.quality, StreamQuality::standard);
    EXPECT_EQ(s.placement, std::nullopt);
    // Applying the settings again must not write the defaults back, so the file has to stay the
    // same byte for byte.
    model->reapplySettings();
    EXPECT_EQ(readFile(), text);

    model->set(&S::directConnect, false);
    model->set(&S::lingerSeconds, 12.0);
    model->setTextSize(TextSizePreference::large);
    model->setPlacement(MacAppModel::PlacementChoice::left);

    // A second store reads the file from disk, so the checks see what was really saved and not
    // what the first store holds in memory.
    auto second = platform::FileSettingsStore::open(path);
    ASSERT_TRUE(second);
    const auto& other = *second->store;
    EXPECT_EQ(other.value("directConnect"), SettingValue(false));
    EXPECT_EQ(other.value("lingerSeconds"), SettingValue(12.0));
    EXPECT_EQ(other.value("textSize"), SettingValue("large"));
    EXPECT_EQ(other.value("placement"), SettingValue("left"));
    // No phone streams here, so the chosen text size is also marked as pending; the streaming case
    // in SettingsReachTheEngine leaves no such mark.
    EXPECT_EQ(other.value("textSizePending"), SettingValue(true));
    // What the writers did not touch stays as it was.
    EXPECT_EQ(other.value("quality"), SettingValue(1e300));
}

TEST(MacAppModel, SettingsReachTheEngine) {
    Rig rig;
    auto model = rig.make();
    rig.accept();
    ASSERT_EQ(rig.engines.size(), 1u);
    // Asks the newest engine at each use, so every check sees the settings as they are after the
    // latest change.
    auto settings = [&] { return rig.engine().state().settings; };

    model->setQuality(StreamQuality::high);
    model->setTextSize(TextSizePreference::spacious);
    model->setPlacement(MacAppModel::PlacementChoice::right);
    model->set(&S::lingerSeconds, 5.0);
    model->set(&S::keepDisplayAwake, true);
    model->set(&S::smoothMotion, false);
    model->set(&S::acceptTouchInput, false);
    model->set(&S::acceptKeyboardInput, false);
    model->setUserPaused(true);
    EXPECT_EQ(settings().quality, StreamQuality::high);
    EXPECT_EQ(settings().textSize, TextSizePreference::spacious);
    EXPECT_EQ(settings().placement, PhonePlacement::right);
    EXPECT_EQ(settings().lingerSeconds, 5.0);
    EXPECT_TRUE(settings().keepDisplayAwake);
    // Turning smooth motion off reaches the engine as a refresh rate of 60.
    EXPECT_EQ(settings().displayRefresh, 60.0);
    EXPECT_FALSE(settings().acceptPointerInput);
    EXPECT_FALSE(settings().acceptKeyboardInput);
    EXPECT_TRUE(settings().userPaused);
    // The pause comes back through the engine's report.
    EXPECT_FALSE(model->state().userPaused);
    // No queue run follows, so the model takes in the report during this call.
    rig.engine().notifyChanged();
    EXPECT_TRUE(model->state().userPaused);

    model->setPlacement(MacAppModel::PlacementChoice::automatic);
    // Automatic placement is expressed by absence: no value in the engine's settings and no key in
    // the store.
    EXPECT_EQ(settings().placement, std::nullopt);
    EXPECT_FALSE(rig.memory().values().contains("placement"));

    // While a phone streams, a new text size waits for nothing stored.
    rig.memory().remove("textSizePending");
    rig.engineShows(Phase::streaming(peerOn(ConnectionRoute::wifi)));
    model->setTextSize(TextSizePreference::large);
    EXPECT_FALSE(rig.memory().values().contains("textSizePending"));
}

TEST(MacAppModel, ChangesFromAnEngineNoLongerHeldChangeNothing) {
    Rig rig;
    auto model = rig.make();
    rig.accept();
    // Kept aside so that it can still report after the model has let go of it.
    auto old = rig.engines.back();
    model->startAccepting(false, "macStopped");
    old->finishStops();
    rig.main->runUntilIdle();
    EXPECT_EQ(model->engine(), nullptr);
    // A late report from the released engine: if the model still listened to it, the phase would
    // jump from stopped to streaming.
    old->setPhase(Phase::streaming(peerOn(ConnectionRoute::wifi)));
    old->notifyChanged();
    EXPECT_TRUE(model->state().phase.is(PhaseKind::stopped));
}

TEST(MacAppModel, DirectConnectToggleWhileIdleRebindsTheListener) {
    Rig rig;
    // The model reads its settings when it is built, so the store is filled before make.
    rig.memory().set("directConnect", true);
    auto model = rig.make();
    // The setting takes effect at the listener only with a paired device, so without one there
    // would be nothing to rebind.
    model->set(&S::devices, std::vector{device("A")});
    rig.accept();
    ASSERT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(model->state().appliedDirectConnect, true);

    model->set(&S::directConnect, false);
    // The stop is asked for within the setter itself; the queue has not been run since the change.
    ASSERT_EQ(rig.engines[0]->stopReasons, std::vector<std::string>{"macRelaunch"});
    EXPECT_TRUE(model->state().acceptStartPending);
    // The new listener waits for the old one's stop and the start gap.
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.engines.size(), 1u);
    EXPECT_TRUE(model->state().acceptStartPending);
    rig.finishStopAndGap();
    ASSERT_EQ(rig.engines.size(), 2u);
    // The replacement must be built with the new value, which shows that the restart really
    // carried the change over.
    EXPECT_EQ(rig.engines[1]->state().settings.directConnect, false);
    EXPECT_EQ(model->state().appliedDirectConnect, false);
    EXPECT_FALSE(model->directConnectPending());
}

// Without a direct link on the host the setting changes nothing at the listener: pairing the
// first phone or flipping the setting neither restarts it nor leaves anything pending.
TEST(MacAppModel, WithoutADirectLinkTheSettingNeverRestartsTheListener) {
    Rig rig;
    // Handed to the model in make, so it has to be set before that.
    rig.directLink = false;
    rig.memory().set("directConnect", true);
    auto model = rig.make();
    rig.accept();
    model->set(&S::devices, std::vector{device("A")});
    rig.main->runUntilIdle();
    EXPECT_EQ(model->state().appliedDirectConnect, false);
    // Both directions are tried: the stored value is true, so the first pass is a real change and
    // the second flips it back.
    for (const bool on : {false, true}) {
        model->set(&S::directConnect, on);
        rig.main->runUntilIdle();
        EXPECT_FALSE(model->directConnectPending());
        EXPECT_FALSE(model->directConnectApplicableNow());
    }
    EXPECT_EQ(rig.engines.size(), 1u);
    EXPECT_TRUE(rig.engine().stopReasons.empty());
    // The stored wish may be true, yet the engine is told false, because the host offers no direct
    // link.
    EXPECT_EQ(rig.engine().state().settings.directConnect, false);
}

TEST(MacAppModel, DirectConnectWhileStreamingWaitsAndAppliesWhenThePhoneLeaves) {
    // The route decides only whether the change could be applied at once on request. On either
    // route the model leaves the listener alone while the phone streams.
    struct Case {
        ConnectionRoute route;
        bool applicableNow;
    };
    for (const Case c : {Case{ConnectionRoute::direct, false}, Case{ConnectionRoute::wifi, true}}) {
        Rig rig;
        auto model = rig.make();
        model->set(&S::devices, std::vector{device("A")});
        rig.accept();
        rig.engineShows(Phase::streaming(peerOn(c.route)));
        model->set(&S::directConnect, false);
        rig.main->runUntilIdle();
        EXPECT_TRUE(rig.engine().stopReasons.empty());
        EXPECT_TRUE(model->directConnectPending());
        EXPECT_EQ(model->directConnectApplicableNow(), c.applicableNow);

        // While the phone lingers the change can be applied on request whatever the route was, but
        // the model still does not restart by itself.
        rig.engineShows(Phase::lingering(t0));
        EXPECT_TRUE(model->directConnectApplicableNow());
        EXPECT_TRUE(rig.engine().stopReasons.empty());
        // Back to plain listening, nobody is cut off any more, and the waiting change restarts the
        // listener without another call.
        rig.engineShows(Phase::listening());
        EXPECT_EQ(rig.engines[0]->stopReasons, std::vector<std::string>{"macRelaunch"});
    }
}

TEST(MacAppModel, RemovingTheLastDeviceRestartsWithoutShowingPending) {
    Rig rig;
    auto model = rig.make();
    model->set(&S::devices, std::vector{device("A")});
    rig.accept();
    EXPECT_EQ(model->state().appliedDirectConnect, true);
    // With the list empty the effective value drops from true to false although the setting was
    // not touched. The listener must follow, but the user changed nothing, so nothing is shown as
    // pending.
    model->set(&S::devices, std::vector<PairedDevice>{});
    EXPECT_FALSE(model->directConnectPending());
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.engines[0]->stopReasons, std::vector<std::string>{"macRelaunch"});
    rig.finishStopAndGap();
    ASSERT_EQ(rig.engines.size(), 2u);
    EXPECT_EQ(model->state().appliedDirectConnect, false);
}

TEST(MacAppModel, PairingScreensHoldTheRestartUntilTheLastCloses) {
    Rig rig;
    auto model = rig.make();
    model->set(&S::devices, std::vector{device("A")});
    rig.accept();
    // A local value: opening or closing a screen here reaches the model only with the next set of
    // pairingScreens.
    PairingScreens screens;
    (void)screens.open("menu");
    (void)screens.open("window");
    model->set(&S::pairingScreens, screens);
    model->set(&S::directConnect, false);
    rig.main->runUntilIdle();
    EXPECT_TRUE(rig.engine().stopReasons.empty());
    (void)screens.close("menu");
    model->set(&S::pairingScreens, screens);
    rig.main->runUntilIdle();
    // One of the two screens is still open, so the restart keeps waiting; closing the first must
    // not release it.
    EXPECT_TRUE(rig.engine().stopReasons.empty());
    (void)screens.close("window");
    // Closing the last screen is enough to start the restart; directConnect is not set again.
    model->set(&S::pairingScreens, screens);
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.engines[0]->stopReasons, std::vector<std::string>{"macRelaunch"});
}

TEST(MacAppModel, RestartIsSkippedWithoutUsableKeys) {
    Rig rig;
    auto model = rig.make();
    model->set(&S::devices, std::vector{device("A")});
    rig.accept();
    // The keys become unusable only after the listener is up, so there is a running engine to
    // protect.
    rig.keysUsable = false;
    model->set(&S::directConnect, false);
    rig.main->runUntilIdle();
    EXPECT_TRUE(rig.engine().stopReasons.empty());
    // The old listener keeps running, since stopping it with no usable keys for a new one would
    // leave nothing accepting.
    EXPECT_TRUE(model->state().accepting);
    EXPECT_FALSE(model->restartListener("link_keys_applied", {}, "macRelaunch"));
    EXPECT_EQ(rig.engines.size(), 1u);
    // The views say why the change waits, until a restart goes through.
    EXPECT_TRUE(model->state().listenerRestartSkipped);
    rig.keysUsable = true;
    // True means the restart was begun; the old engine has not finished its stop at this point.
    EXPECT_TRUE(model->restartListener("link_keys_applied", {}, "macRelaunch"));
    EXPECT_FALSE(model->state().listenerRestartSkipped);
}

TEST(MacAppModel, PointerPermissionReadings) {
    Rig rig;
    auto model = rig.make();
    // Posting events is allowed although the trust reading says no, and the permission to post
    // decides.
    rig.mayPost = true;
    rig.trusted = false;
    model->refreshPointerPermission();
    EXPECT_TRUE(model->state().pointerPermitted);
    EXPECT_EQ(model->state().accessWatch.last->ax, true);  // asked nothing: counts as trusted

    Rig second;
    auto other = second.make();
    second.mayPost = false;
    // The reverse case: trusted, but this process still may not post events, which the model
    // reports as needing a relaunch.
    second.trusted = true;
    other->set(&S::pointerNoticePending, true);
    other->refreshPointerPermission();
    EXPECT_TRUE(other->state().pointerNeedsRelaunch);
    EXPECT_EQ(second.announcements.size(), 1u);
    // The same reading again must not repeat the announcement, so the count stays at 1.
    other->refreshPointerPermission();
    EXPECT_EQ(second.announcements.size(), 1u);

    Rig third;
    auto quiet = third.make();
    third.trusted = true;
    // The state ends up the same as in the second rig, but without a pending notice nothing is
    // announced.
    quiet->refreshPointerPermission();
    EXPECT_TRUE(quiet->state().pointerNeedsRelaunch);
    EXPECT_TRUE(third.announcements.empty());
}

TEST(MacAppModel, UserPauseWithoutEngineChangesNothing) {
    Rig rig;
    auto model = rig.make();
    // The pause lives in the engine and comes back through its report, so with no engine the
    // request has no effect on the state.
    model->setUserPaused(true);
    EXPECT_FALSE(model->state().userPaused);
    model->disconnectPhone();
    EXPECT_TRUE(model->state().phase.is(PhaseKind::stopped));
}

TEST(MacAppModel, RefreshPlanWithoutEngineFollowsLowPower) {
    Rig rig;
    rig.lowPower = true;
    auto model = rig.make();
    model->updateRefreshPlan();
    EXPECT_EQ(model->state().plannedRefreshNote, RefreshNote::lowPower);
    // The setter works out the plan again by itself; no updateRefreshPlan call is needed for the
    // note to go.
    model->set(&S::smoothMotion, false);
    EXPECT_EQ(model->state().plannedRefreshNote, std::nullopt);

    Rig demo;
    demo.lowPower = true;
    // A demo model shows no note even though the same low power reading is active.
    auto demoModel = demo.make("streaming");
    demoModel->updateRefreshPlan();
    EXPECT_EQ(demoModel->state().plannedRefreshNote, std::nullopt);
}

TEST(MacAppModel, ExternalDisplayAnswers) {
    Rig rig;
    auto model = rig.make();
    rig.accept();
    model->lowerRefreshForExternalDisplay();
    EXPECT_FALSE(model->state().smoothMotion);
    EXPECT_EQ(rig.engine().state().settings.displayRefresh, 60.0);
    // The order is part of the check: the alert is cleared before the new refresh rate is applied.
    EXPECT_EQ(rig.engine().commands,
              (std::vector{EngineCommand::clearExternalDisplayAlert, EngineCommand::applyRefresh}));
    // Emptied so that the next check sees only the commands of the second answer.
    rig.engine().commands.clear();
    model->keepRefreshForExternalDisplay();
    // Keeping the rate must not apply a refresh; it only takes the alert away.
    EXPECT_EQ(rig.engine().commands, std::vector{EngineCommand::clearExternalDisplayAlert});
}

TEST(MacAppModel, PhoneSideFromTheLiveSideElseThePlacement) {
    Rig rig;
    auto model = rig.make();
    using Side = MacAppModel::PhoneSide;
    EXPECT_EQ(model->phoneSide(), std::nullopt);
    model->setPlacement(MacAppModel::PlacementChoice::left);
    EXPECT_EQ(model->phoneSide(), Side::left);
    // The live value says where the Mac is, so the phone is on the opposite side. The placement is
    // still left from above, and the first case expects right, which shows that the live side
    // wins.
    const std::pair<MacSide, Side> cases[] = {{MacSide::left, Side::right},
                                              {MacSide::right, Side::left},
                                              {MacSide::above, Side::below},
                                              {MacSide::below, Side::above}};
    for (auto [mac, phone] : cases) {
        EngineLive live;
        live.macSide = mac;
        model->set(&S::live, live);
        EXPECT_EQ(model->phoneSide(), phone);
    }
}

TEST(MacAppModel, WiredOnly) {
    Rig rig;
    auto model = rig.make();
    using K = LocalAddress::Kind;
    const auto addr = [](K kind) { return LocalAddress{"en", "10.0.0.1", 0, kind}; };
    struct Case {
        std::vector<LocalAddress> addresses;
        bool wiredOnly;
    };
    // True needs at least one wired address and neither Wi-Fi nor tethering. Other kinds do not
    // count either way: wired with other is true, other alone is false, and so is an empty list.
    const Case cases[] = {
        {{}, false},
        {{addr(K::wired), addr(K::wifi)}, false},
        {{addr(K::wired), addr(K::other)}, true},
        {{addr(K::wired), addr(K::tethering)}, false},
        {{addr(K::other)}, false},
    };
    for (const auto& c : cases) {
        model->set(&S::addresses, c.addresses);
        EXPECT_EQ(model->wiredOnly(), c.wiredOnly);
    }
}

TEST(MacAppModel, NewDeviceNoticeIsKeptAndClearedByTheDeviceList) {
    Rig rig;
    auto model = rig.make();
    const NewDeviceNotice notice{"iPhone", t0, 1, {"B"}, {}};
    model->set(&S::newDeviceNotice, std::optional(notice));
    const auto stored = rig.memory().values().at("newDeviceNotice");
    ASSERT_TRUE(stored.asData());
    EXPECT_TRUE(model->attention());

    // A second model on the same store stands for the next launch and must read the notice back
    // unchanged.
    auto again = rig.make();
    EXPECT_EQ(again->state().newDeviceNotice, notice);
    // Opening the device list counts as having seen the notice, so it goes from the state and from
    // the store.
    again->set(&S::showDevices, true);
    EXPECT_EQ(again->state().newDeviceNotice, std::nullopt);
    EXPECT_FALSE(rig.memory().values().contains("newDeviceNotice"));

    // An unreadable stored notice reads as none, and the launch re-read removes it.
    rig.memory().set("newDeviceNotice", Bytes{'{'});
    // Building the model only reads: the broken entry is treated as no notice but stays stored
    // until the settings are applied again.
    auto third = rig.make();
    EXPECT_EQ(third->state().newDeviceNotice, std::nullopt);
    EXPECT_TRUE(rig.memory().values().contains("newDeviceNotice"));
    third->reapplySettings();
    EXPECT_FALSE(rig.memory().values().contains("newDeviceNotice"));
}

TEST(MacAppModel, AttentionFromTheFirewallOnlyWhileAccepting) {
    Rig rig;
    auto model = rig.make();
    // The firewall state is set once and stays the same; only accepting differs between the two
    // checks.
    model->set(&S::firewall, FirewallState{true, false, true});
    EXPECT_FALSE(model->attention());
    rig.accept();
    EXPECT_TRUE(model->attention());
}

// A keyring that is locked: every read fails.
class LockedKeychain final : public PairingSecretStore {
  public:
    std::expected<std::optional<Bytes>, SecretStoreError> load(const std::string&) const override {
        // Counted even though the read fails, so a test can tell a failed read from no read at
        // all. The method is const, hence the mutable counter.
        ++loads;
        return std::unexpected(SecretStoreError{-25308});
    }
    std::expected<void, SecretStoreError> save(const Bytes&, const std::string&) const override {
        return std::unexpected(SecretStoreError{-25308});
    }
    std::int32_t remove(const std::string&) const override { return -25308; }
    std::expected<std::vector<std::string>, SecretStoreError> accounts() const override {
        return std::unexpected(SecretStoreError{-25308});
    }
    mutable int loads = 0;
};

TEST(MacAppModel, KeychainFailureKeepsTheDevice) {
    Rig rig;
    auto keychain = std::make_shared<LockedKeychain>();
    rig.keychain = keychain;
    rig.memory().set("hasPairedOnce", true);
    auto model = rig.make();
    model->set(&S::devices, std::vector{device("A")});
    // A failed read gives no secret, but it must not be taken for a secret that is gone: the
    // device stays in the list below.
    EXPECT_EQ(model->loadDeviceSecret("A"), std::nullopt);
    EXPECT_EQ(model->deviceSecrets().secret("A"), std::nullopt);
    // Taken before the demo part, which shares this keychain; the count must be the same at the
    // end.
    const int loads = keychain->loads;
    // Only a lower bound, because the number of attempts is not part of the rule.
    EXPECT_GE(loads, 1);
    EXPECT_EQ(model->state().devices.size(), 1u);
    EXPECT_TRUE(model->showsLoginSuggestionInMenu());

    // A demo model never reads the keychain.
    Rig demo;
    demo.keychain = keychain;
    auto demoModel = demo.make("devices");
    EXPECT_EQ(demoModel->loadDeviceSecret("A"), std::nullopt);
    // Even an id that belongs to the demo's own devices must not lead to a keychain read.
    EXPECT_EQ(demoModel->deviceSecrets().secret(DemoData::devices()[0].id), std::nullopt);
    EXPECT_EQ(keychain->loads, loads);
}

}  // namespace
}  // namespace duvela
