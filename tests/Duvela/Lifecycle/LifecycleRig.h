// A model on the manual main queue with a fake engine, a run log of its own, fake system facts,
// recording pairing steps and windows: the lifecycle's steps run as the program runs them, with
// time advanced by hand.
#pragma once

#include <gtest/gtest.h>

#include "Duvela/Lifecycle/LaunchPairingSteps.h"
#include "Duvela/Lifecycle/UiHooks.h"
#include "Duvela/Model/MacAppModel.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/FakeEngine.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

using Date = MacAppModel::Date;
// Wall time in the rig counts from this fixed instant, so stored dates and waits can be compared
// exactly whenever the tests run.
inline const Date lifecycleT0 = Date(std::chrono::seconds(1'790'000'000));

// Each step only writes down its name, so `calls` shows which steps the model asked for and in
// what order, repeats included.
struct RecordingPairingSteps final : LaunchPairingSteps {
    std::vector<std::string> calls;
    void macPairingID() override { calls.push_back("macPairingID"); }
    void purgeLegacyLinkKeys() override { calls.push_back("purgeLegacyLinkKeys"); }
    void migratePairing() override { calls.push_back("migratePairing"); }
    void reconcilePairedDevices() override { calls.push_back("reconcilePairedDevices"); }
    void restorePendingReplacements() override { calls.push_back("restorePendingReplacements"); }
};

struct RecordingUi final : UiHooks {
    // The outer optional says whether the window is open, the inner one which display it is on.
    // Opening on display 7 gives a value holding 7; closing empties the outer one. An open window
    // with no display can only be set by the test itself.
    std::optional<std::optional<std::uint32_t>> dragWindow;
    std::vector<std::string> calls;
    std::optional<std::optional<std::uint32_t>> dragTryWindowDisplay() const override {
        return dragWindow;
    }
    void openDragTryWindow(std::uint32_t displayID, Side) override {
        dragWindow = std::optional<std::uint32_t>(displayID);
        calls.push_back("openDragTryWindow");
    }
    void closeDragTryWindow() override {
        dragWindow.reset();
        calls.push_back("closeDragTryWindow");
    }
    // The answer is 1 whatever is asked, and the arguments are not recorded; a test can see only
    // that the notice was requested.
    std::optional<std::uint32_t> showFirstConnectNotice(Side, bool,
                                                        std::optional<std::uint32_t>) override {
        calls.push_back("showFirstConnectNotice");
        return 1;
    }
};

struct LifecycleRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::SettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    // Declared before `logger`, whose initializer takes the path from it: members are initialised
    // in declaration order and destroyed in reverse, so the directory also outlasts the rig's own
    // hold on the logger.
    TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger = *RunLogger::create(folder.path(), "duvela-mac", false, {});
    // One entry for each engine successfully made, in order. `options` gets an entry for each
    // attempt, so after an attempt refused through `makeFails` it is longer than this list.
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::vector<EngineOptions> options;
    bool screenCapture = true;
    // With `startFails` the engine is made and listed but its start reports the error; with
    // `makeFails` there is no engine at all. Both are read at each attempt, so a test can fail one
    // and let the next succeed.
    std::optional<ServerStartError> startFails;
    std::optional<EngineOptions::Invalid> makeFails;
    std::vector<std::string> arguments;
    std::optional<std::string> build;
    std::string version = "1.4";
    std::shared_ptr<RecordingPairingSteps> steps = std::make_shared<RecordingPairingSteps>();
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    std::vector<std::string> announcements;
    std::vector<LocalAddress> local;
    // The relaunch's new copy: its answer, given when the test calls `answerOpen`.
    std::function<void(bool, std::optional<std::string>)> pendingOpen;
    int terminations = 0;
    bool misplaced = false;
    bool mayPost = false;
    // The listener rules for direct connection are written for a host that offers the link.
    bool directLink = true;
    int settingsOpened = 0;
    std::function<FirewallState(const std::string&, const FirewallTarget&)> readFirewall;
    // Work handed off the main queue, run when the test says.
    std::vector<std::function<void()>> background;
    // The list is emptied before the work runs, so work that hands off more does not disturb the
    // loop; what it adds waits for the next call. The main queue runs afterwards to deliver
    // whatever the work posted back to it.
    void runBackground() {
        auto work = std::exchange(background, {});
        for (auto& w : work) w();
        main->runUntilIdle();
    }
    std::shared_ptr<MacAppModel> model;
    // Steps of the wall clock away from the main queue's, as when the time is set; and the
    // continuous clock, when the model is given one.
    std::chrono::nanoseconds wallStep{0};
    std::function<std::uint64_t()> continuousNowNs;

    // Set `arguments`, `build`, `version`, `directLink`, `readFirewall` and `continuousNowNs`
    // before calling this, as they are copied here. What the lambdas read through `this`, such as
    // `screenCapture`, `mayPost`, `misplaced` and `local`, can change later. Those lambdas point
    // at this rig, so it must stay where it is while the model lives.
    std::shared_ptr<MacAppModel> make() {
        MacAppModel::Services services;
        services.main = main;
        services.settings = store;
        // With the queue's clock at 3 s and `wallStep` at minus 10 s, the model reads 7 s before
        // `lifecycleT0`, while the queue's timers are unaffected.
        services.wallNow = [this] {
            return lifecycleT0 + std::chrono::nanoseconds(main->nowNs()) + wallStep;
        };
        services.continuousNowNs = continuousNowNs;
        services.system.computerName = [] { return std::optional<std::string>("Studio"); };
        services.screenCaptureGranted = [this] { return screenCapture; };
        services.makeLogger = [this] { return logger; };
        services.arguments = arguments;
        services.buildNumber = build;
        services.shortVersion = version;
        services.pairingSteps = steps;
        services.ui = ui;
        services.acceptPort = 47123;
        services.localAddresses = [this] { return local; };
        services.virtualDisplaysOnline = [] { return std::vector<std::uint32_t>{}; };
        // Only the latest request is held; a second one before the test answers replaces the first
        // callback.
        services.openNewInstance = [this](auto done) { pendingOpen = std::move(done); };
        services.terminate = [this] { ++terminations; };
        services.bundlePath = "/media/duvela/Duvela";
        services.runsFromMisplacedCopy = [this] { return misplaced; };
        services.system.mayPostEvents = [this] { return mayPost; };
        services.system.offersDirectLink = directLink;
        services.openSystemSettings = [this] { ++settingsOpened; };
        services.readFirewall = readFirewall;
        services.background = [this](std::function<void()> work) {
            background.push_back(std::move(work));
        };
        services.makeEngine = [this](EngineOptions o, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            // Recorded before the refusal below, so a test can inspect the options of an attempt
            // that made no engine.
            options.push_back(o);
            if (makeFails) return std::unexpected(*makeFails);
            auto engine = std::make_shared<FakeEngine>(o);
            // The fake reports the ports it was asked for as the ones it has, without opening a
            // socket.
            engine->mutableState().port = o.tcpPort;
            engine->mutableState().udpPort = o.udpPort;
            if (startFails) engine->startResult = std::unexpected(*startFails);
            engines.push_back(engine);
            return engine;
        };
        model = MacAppModel::make(std::move(services), std::nullopt);
        // Attached once the model exists, so an announcement made during its construction would
        // not be in the list.
        model->announce = [this](const std::string& text) { announcements.push_back(text); };
        return model;
    }

    // The cast is unchecked: it holds only while `store` is the memory store created above.
    platform::MemorySettingsStore& memory() {
        return static_cast<platform::MemorySettingsStore&>(*store);
    }
    // Dates are kept as seconds since the epoch in a double; `lifecycleT0` is stored as
    // 1790000000.0.
    void storeDate(std::string_view key, Date date) {
        store->set(key, platform::SettingValue(
                            std::chrono::duration<double>(date.time_since_epoch()).count()));
    }
    // Leaves out `wallStep`, so it differs from the model's wall clock once a test has set a step.
    Date now() const { return lifecycleT0 + std::chrono::nanoseconds(main->nowNs()); }
    // Fractions work down to the nanosecond: 0.5 becomes 500000000. The value must not be
    // negative, since it is converted to an unsigned number.
    void advance(double seconds) { main->advance(static_cast<std::uint64_t>(seconds * 1e9)); }
    // The newest engine, so after a restart it is no longer the first one. Needs at least one
    // engine to have been made.
    FakeEngine& engine() { return *engines.back(); }
    // The phase is set before the notification, and the queue is then drained, so the model has
    // handled the change when this returns.
    void engineShows(MacAppModel::Phase phase) {
        engine().setPhase(std::move(phase));
        engine().notifyChanged();
        main->runUntilIdle();
    }
    std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const auto& line : logLines(*logger)) names.push_back(line.value("event", ""));
        return names;
    }
    std::size_t count(std::string_view event) { return logLines(*logger, event).size(); }
    // Launched and accepting, the welcome done.
    void launchAccepting() {
        store->set("didShowWelcome", platform::SettingValue(true));
        store->set("hasPairedOnce", platform::SettingValue(true));
        make();
        model->finishLaunching();
        main->runUntilIdle();
        // A failed assertion leaves only this helper, not the test that called it, which goes on
        // to its next line.
        ASSERT_TRUE(model->state().accepting);
    }
};

inline ReceiverPeer phonePeer() {
    return ReceiverPeer("Aiko の iPhone", "iPhone18,1", "27.2", "-", std::nullopt,
                        ConnectionRoute::wifi);
}

}  // namespace duvela::testing
