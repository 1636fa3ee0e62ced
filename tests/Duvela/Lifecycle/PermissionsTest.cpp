// Asking for the permissions, the pointer watch and the per-phone notice dismissal.
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {
namespace {

using Phase = MacAppModel::Phase;

// Only a press with an earlier request on record and the permission still missing opens the
// settings. Each press, granted or not, is logged once and leaves the request recorded.
TEST(Permissions, ScreenCaptureRequestsAskThenLeadToTheSettings) {
    struct Case {
        const char* name;
        bool requestedBefore;
        bool granted;
        bool opensSettings;
    };
    for (const Case c : {Case{"first press", false, false, false},
                         Case{"second press while missing", true, false, true},
                         Case{"press while granted", true, true, false}}) {
        LifecycleRig rig;
        rig.screenCapture = c.granted;
        // Stored before the model is made, as if an earlier run had asked.
        if (c.requestedBefore)
            rig.store->set("requestedScreenCapture", platform::SettingValue(true));
        rig.make();
        rig.model->finishLaunching();
        rig.model->promptScreenCapture();
        EXPECT_TRUE(rig.model->state().requestedScreenCapture) << c.name;
        // The flag has to reach the store as well as the state, or the next launch would take its
        // first press for the very first.
        EXPECT_EQ(rig.memory().value("requestedScreenCapture"), platform::SettingValue(true))
            << c.name;
        EXPECT_EQ(rig.count("screen_capture_request"), 1u) << c.name;
        EXPECT_EQ(rig.settingsOpened, c.opensSettings ? 1 : 0) << c.name;
    }
}

TEST(Permissions, PointerWatchRunsUntilGranted) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.model->requestPointerAccess();
    EXPECT_EQ(rig.engine().commands.back(), EngineCommand::requestPointerPermission);
    EXPECT_EQ(rig.settingsOpened, 0);
    EXPECT_TRUE(rig.model->state().accessWatch.isWatching());
    // A second request while still missing also opens the settings.
    rig.model->requestPointerAccess();
    EXPECT_EQ(rig.settingsOpened, 1);

    // Three seconds without the permission must not end the watch. Once `mayPost` turns true, one
    // more second is enough for the model to notice, and the watch then stops by itself.
    rig.advance(3);
    EXPECT_TRUE(rig.model->state().accessWatch.isWatching());
    rig.mayPost = true;
    rig.advance(1);
    EXPECT_TRUE(rig.model->state().pointerPermitted);
    EXPECT_FALSE(rig.model->state().accessWatch.isWatching());
}

TEST(Permissions, DismissalsAreKeptPerPhoneForTheNewestTwenty) {
    LifecycleRig rig;
    std::vector<std::string> stored;
    // The list starts full with phone-0 to phone-19, so dismissing for phone-new must push out the
    // oldest: 20 remain, from phone-1 to phone-new.
    for (int i = 0; i < 20; ++i) stored.push_back("phone-" + std::to_string(i));
    rig.store->set("pointerNoticeDismissedDevices", platform::SettingValue::strings(stored));
    rig.launchAccepting();
    // The phone's ID and its wish for touch are set before `engineShows`, whose notification is
    // what makes the model look at the engine's state.
    rig.engine().mutableState().receiverDeviceID = "phone-new";
    rig.engine().mutableState().live.receiverWantsTouch = true;
    rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_TRUE(rig.model->state().pointerNoticePending);
    rig.model->dismissPointerNotice();
    auto kept = rig.memory().value("pointerNoticeDismissedDevices");
    ASSERT_TRUE(kept.has_value());
    const auto list = kept->asStrings();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 20u);
    EXPECT_EQ(list->front(), "phone-1");
    EXPECT_EQ(list->back(), "phone-new");
    EXPECT_FALSE(rig.model->state().pointerNoticePending);
    EXPECT_TRUE(rig.model->isPointerNoticeDismissed(std::string("phone-new")));
    // Without a device ID there is nothing to look up, so the notice does not count as dismissed.
    EXPECT_FALSE(rig.model->isPointerNoticeDismissed(std::nullopt));
    EXPECT_EQ(rig.count("pointer_notice_dismissed"), 1u);

    // A refused pointer event brings the notice back for the same phone.
    rig.engine().mutableState().live.pointerDeniedAt = rig.now();
    // The phone is still phone-new, whose dismissal was stored above, so it is the fresh denial
    // time that brings the notice back.
    rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_TRUE(rig.model->state().pointerNoticePending);
}

}  // namespace
}  // namespace duvela::testing
