// The drag-try window's controller on a manual clock and a fake screen list: where it opens, the
// one "done" per window, the refit that keeps the top-left corner, and closing when the phone's
// screen goes. Also the screen lookups the notices share.
#include <gtest/gtest.h>

#include "Duvela/Windows/DragTry.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Windows/ScreenDirectoryFake.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {
namespace {

using windows::DragTryController;
using windows::DragTryScreenStep;

constexpr std::uint32_t mainID = 1, phoneID = 0x2A;

// Keeps its frame in a plain member, so tests move the window by writing there and read back what
// the controller did to it.
struct FakeDragTryWindow final : windows::DragTryWindow {
    std::shared_ptr<windows::DragTryState> state;
    RectValue place{0, 0, 320, 200};
    int fits = 0;
    // Lets a test learn that the window is gone when the window itself can no longer be asked. The
    // flag pointed to must outlive the window.
    bool* destroyed = nullptr;
    ~FakeDragTryWindow() override {
        if (destroyed) *destroyed = true;
    }
    std::pair<double, double> fittingSize() const override { return {320, 200}; }
    RectValue frame() const override { return place; }
    void showAt(double x, double y) override { place = {x, y, place.w, place.h}; }
    void fitContent() override {
        ++fits;
        // The height stands for the content: 200 before done, 380 after. The corner is left as it
        // is.
        place.h = state && state->done() ? 380 : 200;
    }
};

// The controller on two screens side by side, with a real model and a log on disk that the tests
// count events in.
struct DragTryRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger = *RunLogger::create(folder.path(), "duvela-mac", false, {});
    FakeScreenDirectory screens;
    std::shared_ptr<MacAppModel> model;
    std::vector<FakeDragTryWindow*> made;
    std::unique_ptr<DragTryController> controller;

    DragTryRig() {
        screens.main = mainID;
        // The host covers x from 0 to 1920 and the phone starts right there, so a window at x 600
        // is on the host and one at x 2000 is on the phone.
        screens.list = {screenAt("HOST", mainID, 0, 0, 1920, 1080),
                        screenAt("DUVELA-2A", phoneID, 1920, 0, 800, 600)};
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.makeLogger = [l = logger] { return l; };
        model = MacAppModel::make(std::move(services), std::nullopt);
        // Runs what building the model may have queued, so the steps tested later start from an
        // idle queue.
        main->runUntilIdle();
        // The controller gets its windows from this factory and owns them. The raw pointers in
        // made outlive their windows, so tests use that list for counting and reach the open
        // window through window().
        controller = std::make_unique<DragTryController>(
            screens, main, model,
            [this](std::shared_ptr<windows::DragTryState> state, PhoneSide,
                   std::function<void()>) -> std::unique_ptr<windows::DragTryWindow> {
                auto window = std::make_unique<FakeDragTryWindow>();
                window->state = std::move(state);
                made.push_back(window.get());
                return window;
            });
    }
    // Valid while the controller has a window open.
    FakeDragTryWindow& window() { return *static_cast<FakeDragTryWindow*>(controller->window()); }
    // Imitates a drag: the frame is changed first and the controller told afterwards, as it has to
    // find the new position when it is called.
    void moveTo(double x, double y) {
        window().place.x = x;
        window().place.y = y;
        controller->windowScreenChanged();
    }
    std::size_t logged(std::string_view event) { return logLines(*logger, event).size(); }
};

TEST(DragTryStep, EachChangeOfScreenByTheRules) {
    struct Case {
        bool phonePresent, open;
        std::optional<std::uint32_t> on;
        bool done;
        DragTryScreenStep step;
    };
    // The rules in order of weight: a missing phone screen closes, whatever else holds. A closed
    // window, one still on the phone, or one already done needs nothing. What is left is marked
    // done, even when the window is on no known screen.
    const Case cases[] = {
        {false, true, mainID, false, DragTryScreenStep::close},
        {false, false, std::nullopt, true, DragTryScreenStep::close},
        {true, false, mainID, false, DragTryScreenStep::nothing},
        {true, true, phoneID, false, DragTryScreenStep::nothing},
        {true, true, mainID, true, DragTryScreenStep::nothing},
        {true, true, mainID, false, DragTryScreenStep::markDone},
        {true, true, std::nullopt, false, DragTryScreenStep::markDone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows::dragTryScreenStep(c.phonePresent, c.open, c.on, phoneID, c.done), c.step)
            << c.phonePresent << c.open << c.on.value_or(0) << c.done;
}

TEST(DragTryController, OpensCentredOnThePhonesScreenOnceAndOnlyWhereItExists) {
    DragTryRig rig;
    // No screen in the list has this ID, so no window is made and no display is reported.
    rig.controller->open(0x99, PhoneSide::right);
    EXPECT_FALSE(rig.controller->isOpen());
    EXPECT_FALSE(rig.controller->displayID());
    EXPECT_TRUE(rig.made.empty());

    // The phone's screen is 800 by 600 at x 1920. Its available part starts 24 down, which leaves
    // 576, and half of that is 288. Taking off half of the 320 by 200 window gives the corner
    // expected below, 2160 and 212.
    rig.controller->open(phoneID, PhoneSide::right);
    ASSERT_TRUE(rig.controller->isOpen());
    EXPECT_EQ(rig.controller->displayID(), phoneID);
    // Centred on the available part: (1920 + 400 - 160, 24 + 288 - 100).
    EXPECT_EQ(rig.window().place, (RectValue{2160, 212, 320, 200}));

    const auto state = rig.controller->state();
    // With a window open, a second open() is ignored even for another side or screen: no new
    // window is made and the state object stays the same.
    rig.controller->open(phoneID, PhoneSide::left);
    rig.controller->open(mainID, PhoneSide::left);
    EXPECT_EQ(rig.made.size(), 1u);
    EXPECT_EQ(rig.controller->state(), state);
}

TEST(DragTryController, LeavingThePhonesScreenMarksDoneOnceAndRefitsKeepingTheCorner) {
    DragTryRig rig;
    rig.controller->open(phoneID, PhoneSide::right);
    rig.moveTo(2000, 100);  // still on the phone
    EXPECT_FALSE(rig.controller->state()->done());

    rig.moveTo(600, 300);
    EXPECT_TRUE(rig.controller->state()->done());
    EXPECT_EQ(rig.logged("drag_try_done"), 1u);
    // The refit waits for the full delay after the mark. One nanosecond short of it nothing may
    // have run yet.
    rig.main->advance(DragTryController::refitDelayNs - 1);
    EXPECT_EQ(rig.window().fits, 0);
    rig.main->advance(1);
    EXPECT_EQ(rig.window().fits, 1);
    // The corner stays at 600, 300 while the height grows from 200 to 380.
    EXPECT_EQ(rig.window().place, (RectValue{600, 300, 320, 380}));

    // Back and forth afterwards changes nothing.
    rig.moveTo(2000, 100);
    rig.moveTo(600, 300);
    // Four delays are ample time for a second refit to show itself, if the moves had queued one.
    rig.main->advance(DragTryController::refitDelayNs * 4);
    EXPECT_EQ(rig.logged("drag_try_done"), 1u);
    EXPECT_EQ(rig.window().fits, 1);
}

TEST(DragTryController, ARefitPendingAtCloseNeverReachesTheNextWindow) {
    DragTryRig rig;
    rig.controller->open(phoneID, PhoneSide::right);
    bool firstGone = false;
    rig.window().destroyed = &firstGone;
    // Marks the first window done, which starts the refit delay; the window is closed before that
    // delay is over.
    rig.moveTo(600, 300);
    rig.controller->close();
    EXPECT_TRUE(firstGone);
    EXPECT_FALSE(rig.controller->displayID());
    // Closing must also end the watch on the screen list, not just destroy the window.
    EXPECT_EQ(rig.screens.observers(), 0u);

    // The second window gets a fresh state, so the first one's done does not carry over.
    rig.controller->open(phoneID, PhoneSide::right);
    ASSERT_EQ(rig.made.size(), 2u);
    EXPECT_FALSE(rig.controller->state()->done());
    // Runs well past the delay started by the first window; a refit left over from it would be
    // counted on the second.
    rig.main->advance(DragTryController::refitDelayNs * 4);
    EXPECT_EQ(rig.window().fits, 0);
    rig.controller->close();
    rig.controller->close();  // nothing open: nothing happens
}

TEST(DragTryController, ThePhonesScreenGoingClosesInsteadOfMarkingDone) {
    DragTryRig rig;
    rig.controller->open(phoneID, PhoneSide::right);
    // Takes the phone's screen away while the window is on it. The window is then on no listed
    // screen, which by itself would mean done, so the missing phone has to be looked at first.
    rig.screens.change({screenAt("HOST", mainID, 0, 0, 1920, 1080)});
    EXPECT_FALSE(rig.controller->isOpen());
    EXPECT_EQ(rig.logged("drag_try_done"), 0u);
}

TEST(FirstSetupChoices, NativeOnlyWhenThePhoneReadsItAndEachChoiceLogged) {
    DragTryRig rig;
    // A copy of the live values; changes to it reach the model when the whole value is set again.
    auto live = rig.model->state().live;
    live.receiverReadsNative = false;
    rig.model->set(&ModelState::live, live);
    auto choices = windows::FirstSetupChoicesModel::of(*rig.model);
    EXPECT_EQ(choices.textSizes, (std::vector<TextSizePreference>{TextSizePreference::large,
                                                                  TextSizePreference::standard,
                                                                  TextSizePreference::spacious}));
    EXPECT_EQ(choices.placementTiles.size(), 3u);
    EXPECT_EQ(choices.placementTiles[0].accessibilityLabel, "iPhone を置く側、おまかせ");
    live.receiverReadsNative = true;
    rig.model->set(&ModelState::live, live);
    // The choices are a value built from the model at the time of the call, so they are built anew
    // after the change.
    choices = windows::FirstSetupChoicesModel::of(*rig.model);
    EXPECT_EQ(choices.textSizes.back(), TextSizePreference::native);

    windows::chooseTextSize(*rig.model, TextSizePreference::large);
    windows::choosePlacement(*rig.model, MacAppModel::PlacementChoice::left);
    EXPECT_EQ(rig.model->state().textSize, TextSizePreference::large);
    EXPECT_EQ(rig.model->placementChoice(), MacAppModel::PlacementChoice::left);
    const auto lines = logLines(*rig.logger, "first_setup_choice");
    // One line for each of the two choices, in the order they were made. Fatal, because both lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "text_size");
    EXPECT_EQ(lines[0]["value"], "large");
    EXPECT_EQ(lines[1]["kind"], "placement");
    EXPECT_EQ(lines[1]["value"], "left");
}

TEST(NoticeScreen, BesideThePhoneElseTheMainDisplayElseThePrimaryScreen) {
    const auto host = screenAt("HOST", mainID, 0, 0, 1920, 1080);
    // Sits left of the host, from x -1280 to 0, so the two screens meet at x 0.
    const auto side = screenAt("SIDE", 7, -1280, 0, 1280, 1024);
    struct Case {
        std::string name;
        std::vector<windows::ScreenInfo> screens;
        std::optional<std::uint32_t> main;
        std::optional<std::uint32_t> phone;
        std::optional<std::string> expected;
    };
    // A screen counts as beside the phone when their edges meet: 1920 is the host's right edge,
    // and -2080 + 800 = -1280 is the left edge of SIDE. At x 5000 the phone touches nothing, so
    // the main display is used. The list order varies, so picking the first screen would not pass;
    // that happens when no main display is known.
    const Case cases[] = {
        {"phone right of host",
         {side, host, screenAt("P", phoneID, 1920, 100, 800, 600)},
         mainID,
         phoneID,
         "HOST"},
        {"phone left of side",
         {host, side, screenAt("P", phoneID, -2080, 0, 800, 600)},
         mainID,
         phoneID,
         "SIDE"},
        {"phone above side",
         {host, side, screenAt("P", phoneID, -1000, -600, 800, 600)},
         mainID,
         phoneID,
         "SIDE"},
        {"phone below host",
         {side, host, screenAt("P", phoneID, 500, 1080, 800, 600)},
         mainID,
         phoneID,
         "HOST"},
        {"phone apart: the main display",
         {side, host, screenAt("P", phoneID, 5000, 0, 800, 600)},
         mainID,
         phoneID,
         "HOST"},
        {"no phone screen", {side, host}, mainID, phoneID, "HOST"},
        {"no main display: the primary", {side, host}, std::nullopt, std::nullopt, "SIDE"},
        {"no screens", {}, mainID, phoneID, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeScreenDirectory screens;
        screens.list = c.screens;
        screens.main = c.main;
        const auto screen = windows::noticeScreen(screens, c.phone);
        EXPECT_EQ(screen ? std::optional(screen->name) : std::nullopt, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace duvela::testing
