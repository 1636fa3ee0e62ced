/*
 * Builds app models for named demo scenes and checks that they show the intended state without an
 * engine, a logger or a write to the settings. A rig supplies a hand-driven main queue, a settings
 * store and factories that count their calls; its apply makes a model and then lets the scene fill
 * it in. One test walks through the whole list of scenes, others look at single scenes, and the
 * last runs the list over a real settings file and compares the directory before and after.
 * Delayed work happens when a test moves the queue's clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/DemoData.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using Phase = MacAppModel::Phase;
using S = ModelState;

// The factories capture the rig, so it has to outlive the models it makes. Models from one rig
// share its queue and store, and the counters add up over them. Store and directLink are read
// inside apply, so a change to them reaches only models made afterwards.
struct DemoRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::SettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    int enginesMade = 0;
    int loggersMade = 0;
    bool directLink = false;

    std::shared_ptr<MacAppModel> apply(const std::string& scene) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = store;
        services.system.offersDirectLink = directLink;
        // Counts the call and then refuses, so a scene that tried to start an engine is noticed
        // without one ever running.
        services.makeEngine = [this](EngineOptions, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            ++enginesMade;
            return std::unexpected(EngineOptions::Invalid{});
        };
        services.makeLogger = [this] {
            ++loggersMade;
            return std::shared_ptr<RunLogger>();
        };
        auto model = MacAppModel::make(std::move(services), scene);
        DemoScenes::apply(scene, *model);
        return model;
    }
};

// Every file under `root` with its bytes.
std::map<std::filesystem::path, std::string> tree(const std::filesystem::path& root) {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            // Directories get a marker in place of bytes, so a newly created empty directory
            // changes the map too.
            files[entry.path()] = "<dir>";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[entry.path()] = bytes.str();
    }
    return files;
}

TEST(DemoScenes, EverySceneBuildsAModel) {
    // Pins the length of the list: adding or removing a scene means changing this number as well.
    EXPECT_EQ(DemoScenes::names().size(), 111u);
    for (const auto name : DemoScenes::names()) {
        // A fresh rig for each name, so a count above zero points at the scene named in the
        // message.
        DemoRig rig;
        const auto model = rig.apply(std::string(name));
        rig.main->runUntilIdle();
        // Moving the clock also brings out delayed work, so an engine or logger made some time
        // after the scene was applied is still counted.
        rig.main->advance(1'000'000'000);
        EXPECT_EQ(model->logger(), nullptr) << name;
        EXPECT_EQ(model->engine(), nullptr) << name;
        EXPECT_EQ(rig.enginesMade, 0) << name;
        EXPECT_EQ(rig.loggersMade, 0) << name;
        if (name != "devices-empty") {
            EXPECT_EQ(model->state().devices, DemoData::devices()) << name;
        }
    }
}

TEST(DemoScenes, UnknownNamesAndCaseTakeTheDefaultEntry) {
    // "Streaming" differs from a real scene by its capital letter alone, which shows that names
    // are matched by exact case.
    for (const std::string name : {"first-notice", "Streaming", "", "no-such-scene"}) {
        DemoRig rig;
        const auto model = rig.apply(name);
        const auto& s = model->state();
        // Phase and accepting are independent fields here: the default entry says it accepts while
        // its phase is stopped.
        EXPECT_TRUE(s.phase.is(PhaseKind::stopped)) << name;
        EXPECT_TRUE(s.accepting) << name;
        EXPECT_TRUE(s.hasScreenCapture) << name;
        EXPECT_EQ(s.addresses.size(), 2u) << name;
        EXPECT_TRUE(s.smoothMotion) << name;
        EXPECT_TRUE(model->updater().state().automaticallyChecks) << name;
    }
}

TEST(DemoScenes, SceneStates) {
    DemoRig rig;
    auto welcome = rig.apply("welcome");
    EXPECT_FALSE(welcome->state().accepting);
    EXPECT_FALSE(welcome->state().hasScreenCapture);
    EXPECT_TRUE(rig.apply("welcome-requested")->state().requestedScreenCapture);
    auto granted = rig.apply("welcome-granted");
    EXPECT_TRUE(granted->state().accepting && granted->state().hasScreenCapture);
    EXPECT_TRUE(granted->state().phase.is(PhaseKind::stopped));

    // Two scenes about the refresh rate: paused carries a note with the reason for 60 Hz, while
    // next has no note and instead says that the rate differs from the plan until the phone
    // reconnects.
    auto smoothPaused = rig.apply("streaming-smooth-paused");
    EXPECT_EQ(smoothPaused->state().live.refreshHz, 60.0);
    EXPECT_EQ(smoothPaused->state().live.refreshNote, RefreshNote::lowPower);
    auto smoothNext = rig.apply("streaming-smooth-next");
    EXPECT_EQ(smoothNext->state().live.refreshNote, std::nullopt);
    EXPECT_TRUE(smoothNext->state().refreshDiffersFromPlan);
    EXPECT_TRUE(smoothNext->state().refreshAppliesOnReconnect);

    // The two slow Wi-Fi scenes are told apart by the peer's route, tethering against plain Wi-Fi.
    auto hotspot = rig.apply("streaming-slow-wifi-hotspot");
    EXPECT_EQ(hotspot->state().phase.peer()->route, ConnectionRoute::tethering);
    EXPECT_TRUE(hotspot->state().live.slowWiFiTethering);
    auto slow = rig.apply("streaming-slow-wifi");
    EXPECT_EQ(slow->state().phase.peer()->route, ConnectionRoute::wifi);
    EXPECT_EQ(rig.apply("streaming-battery-low")->state().live.refreshHz, std::nullopt);
    EXPECT_TRUE(rig.apply("streaming-battery-low")->state().receiverBatteryCritical);
    EXPECT_TRUE(rig.apply("pairing-busy")->state().phase.is(PhaseKind::streaming));

    auto wired = rig.apply("welcome-wired");
    EXPECT_FALSE(wired->state().accepting);
    // The default entry has two addresses; this scene cuts them to one.
    EXPECT_EQ(wired->state().addresses.size(), 1u);
    EXPECT_FALSE(wired->state().showPairing);
    auto more = rig.apply("settings-more-expanded");
    EXPECT_TRUE(more->state().showSettings && more->state().showMoreSettings);
    EXPECT_FALSE(more->state().showSupportPage);
    EXPECT_TRUE(rig.apply("remove-confirm")->state().showSupportPage);

    auto relaunch = rig.apply("settings-pointer-relaunch");
    EXPECT_FALSE(relaunch->state().pointerPermitted);
    EXPECT_TRUE(relaunch->state().pointerNeedsRelaunch);
    EXPECT_TRUE(relaunch->state().pointerRelevant);
    EXPECT_FALSE(rig.apply("streaming")->state().pointerRelevant);
    EXPECT_FALSE(*rig.apply("listening-checks-wifi-off")->state().wifiPowerOn);

    EXPECT_EQ(rig.apply("devices-nickname")->state().deviceNicknames.size(), 1u);
    EXPECT_TRUE(rig.apply("devices")->state().deviceNicknames.empty());
    EXPECT_TRUE(rig.apply("devices-empty")->state().devices.empty());
    // The scene shows what the host does: where no direct link is offered nothing is pending.
    EXPECT_FALSE(rig.apply("settings-direct-pending")->directConnectPending());
    EXPECT_FALSE(rig.apply("settings-direct-pending")->directConnectApplicableNow());
    DemoRig withLink;
    // Set before apply, which copies the flag into the services; setting it later would leave the
    // model without a direct link.
    withLink.directLink = true;
    EXPECT_TRUE(withLink.apply("settings-direct-pending")->directConnectPending());
    EXPECT_TRUE(rig.apply("login-suggestion")->showsLoginSuggestionInMenu());
    EXPECT_FALSE(rig.apply("listening")->showsLoginSuggestionInMenu());

    auto unavailable = rig.apply("pairing-unavailable");
    EXPECT_TRUE(unavailable->state().pairingToken.has_value());
    // The token is there right after the scene is applied and goes away through the queue's clock,
    // so without this step it would still be present.
    rig.main->advance(300'000'000);
    EXPECT_FALSE(unavailable->state().pairingToken.has_value());

    auto off = rig.apply("listening-no-network-direct-off");
    EXPECT_FALSE(off->state().directConnect);
    auto disconnect = rig.apply("streaming");
    // No engine exists in a demo, so the change to listening has to come from the model itself.
    disconnect->disconnectPhone();
    EXPECT_TRUE(disconnect->state().phase.is(PhaseKind::listening));
}

TEST(DemoScenes, ADemoModelWritesNothing) {
    testing::TemporaryDirectory home;
    const auto path = home.path() / "duvela" / "settings.json";
    {
        // The store is released at the end of this block, before the first snapshot is taken, so
        // the snapshot shows the file as a finished earlier run would leave it.
        auto opened = platform::FileSettingsStore::open(path);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->store->set("directConnect", "false"));
        // A lone brace is no complete JSON value. A model that tidied away what it could not read
        // would change the file and fail the comparison.
        ASSERT_TRUE(opened->store->set("newDeviceNotice", Bytes{'{'}));
    }
    const auto before = tree(home.path());
    for (const auto name : DemoScenes::names()) {
        DemoRig rig;
        auto opened = platform::FileSettingsStore::open(path);
        ASSERT_TRUE(opened);
        // Replaces the memory store before apply hands it to the model, so a write that got
        // through would land in the real file.
        rig.store = opened->store;
        auto model = rig.apply(std::string(name));
        // From here on come the changes a user could make, which must stay in the model's memory
        // in a demo.
        model->set(&S::directConnect, false);
        model->setTextSize(TextSizePreference::large);
        model->setPlacement(MacAppModel::PlacementChoice::left);
        model->set(&S::newDeviceNotice, std::optional<NewDeviceNotice>());
        model->startAccepting(true, "macStopped");
        model->applyDirectConnectNow();
        // Gives writes or starts that were put off a chance to happen before the engine count and
        // the final comparison.
        rig.main->advance(1'000'000'000);
        EXPECT_EQ(rig.enginesMade, 0);
    }
    // Compared once after the whole list: a changed byte, an added file or a missing one under the
    // home directory makes the maps differ.
    EXPECT_EQ(tree(home.path()), before);
}

}  // namespace
}  // namespace duvela
