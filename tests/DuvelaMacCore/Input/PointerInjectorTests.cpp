/*
 * Checks PointerInjector on an InputRig, from the arrival of a message to the posted events and
 * log lines. handle() takes a message in, and run() or a clock advance lets the queue decide and
 * post it. tick() is called by hand; it lets go of buttons that would stay held and writes the
 * counted log lines. The rig's keyboard and pointer injectors affect each other: a press waits for
 * text typed before it, and text after a dropped tap is refused. Releases are told apart by the
 * why field of the pointer_released lines.
 */
#include "DuvelaMacCore/Input/PointerInjector.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InputRig.h"

namespace duvela {
namespace {
namespace pointer_injector_tests {

using platform::MouseEvent;
using platform::MouseEventType;
using testing::InputRig;
using testing::kMs;
using testing::kPhoneDisplay;
using testing::kSecond;
using Kind = PointerEventMessage::Kind;
using Posted = platform::RecordingInputService::Posted;
using Facts = platform::RecordingInputService::Facts;

// The mouse event types posted, in order.
std::vector<MouseEventType> mouseTypes(const std::vector<Posted>& posted) {
    std::vector<MouseEventType> out;
    for (const auto& p : posted)
        if (const auto* m = std::get_if<MouseEvent>(&p)) out.push_back(m->type);
    return out;
}

std::vector<std::string> whys(const InputRig& rig, std::string_view event) {
    std::vector<std::string> out;
    // Each line of the event must have a why field holding a string, so this suits only events
    // that carry one.
    for (const auto& line : rig.log(event)) out.push_back(*line.fields.at("why").asString());
    return out;
}

TEST(PointerInjectorTest, TapLandsOnTheMappedPoint) {
    InputRig rig;
    int firsts = 0;
    rig.pointer->onFirstPosted.set([&](std::monostate) { ++firsts; });
    rig.start();
    rig.pointer->handle(rig.pointerMessage(Kind::click, 0.25, 0.5));
    rig.pointer->handle(rig.pointerMessage(Kind::click, 0.75, 0.5));
    rig.run();
    const auto posted = rig.service->posted();
    ASSERT_EQ(posted.size(), 6u);
    // The phone's display starts at x = 1440, and 0.25 of its width of 1920 is 480. Each click
    // posts three events, the first being the move, so the press of the first click is at index 1.
    EXPECT_EQ(
        std::get<MouseEvent>(posted[1]),
        (MouseEvent{
            MouseEventType::leftMouseDown, {1440 + 480, 540}, platform::MouseButton::left, 1}));
    EXPECT_EQ(firsts, 1);
    EXPECT_TRUE(rig.pressReports.get().empty());  // posted presses report nothing
    // A new session arms the first-post signal again, and a plain move is enough to raise it.
    rig.pointer->startSession(true);
    rig.pointer->handle(rig.pointerMessage(Kind::move));
    rig.run();
    EXPECT_EQ(firsts, 2);
}

TEST(PointerInjectorTest, IntakeDropsTheTwentyFirstPressAsLimited) {
    InputRig rig;
    rig.start();
    for (int i = 0; i < 21; ++i) rig.pointer->handle(rig.pointerMessage(Kind::click));
    // The 21st press is refused inside handle(), so its report is there before the queue has run.
    EXPECT_EQ(rig.pressReports.get(), std::vector<std::string>{"limited"});
    rig.run();
    EXPECT_EQ(mouseTypes(rig.service->posted()).size(), 20u * 3);
    // The jam knows the last tap was dropped: the text typed after it is refused.
    rig.keyboard->handle(rig.text("after the tap", 1), 1);
    rig.run();
    EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"tapNotDone"});
    rig.pointer->tick();
    rig.run();
    ASSERT_EQ(rig.log("pointer_limited").size(), 1u);
    EXPECT_EQ(rig.log("pointer_limited")[0].fields, (LogFields{{"count", 1}, {"before_queue", 1}}));
}

TEST(PointerInjectorTest, TickLetsGoOfButtonsThePhoneCannotRelease) {
    // The 61st up in one second is dropped; the next tick releases the held button.
    InputRig dropped;
    dropped.start();
    dropped.pointer->handle(dropped.pointerMessage(Kind::down));
    // These 60 ups use up the releases admitted in one second: the first lets go of the button and
    // the other 59 find nothing held, but they count all the same. The next down is therefore
    // posted while its own up is dropped.
    for (int i = 0; i < 60; ++i) dropped.pointer->handle(dropped.pointerMessage(Kind::up));
    dropped.run();
    dropped.pointer->handle(dropped.pointerMessage(Kind::down));
    dropped.pointer->handle(dropped.pointerMessage(Kind::up));  // the 61st
    dropped.run();
    dropped.pointer->tick();
    dropped.run();
    EXPECT_EQ(whys(dropped, "pointer_released"), std::vector<std::string>{"dropped_release"});
    EXPECT_EQ(mouseTypes(dropped.service->posted()).back(), MouseEventType::leftMouseUp);

    // Control traffic silent for over 3 s.
    InputRig silent;
    silent.start();
    silent.pointer->noteControlHeard(silent.clock->nowNs());
    silent.pointer->handle(silent.pointerMessage(Kind::down));
    silent.advance(3 * kSecond);
    // Exactly 3 s of silence is still tolerated; one more millisecond is not.
    silent.pointer->tick();
    silent.run();
    EXPECT_TRUE(whys(silent, "pointer_released").empty());
    silent.advance(1 * kMs);
    silent.pointer->tick();
    silent.run();
    EXPECT_EQ(whys(silent, "pointer_released"), std::vector<std::string>{"control_silent"});

    // Control data still arriving: released only after 60 s without pointer messages.
    InputRig held;
    held.start();
    held.pointer->handle(held.pointerMessage(Kind::down));
    held.run();
    for (int s = 1; s <= 61; ++s) {
        held.advance(kSecond);
        // Noting control data every second keeps the control_silent rule from applying, so only
        // the longer limit is left. It has to be exceeded: nothing is released at 60 s, but the
        // button is let go at 61 s.
        held.pointer->noteControlHeard(held.clock->nowNs());
        held.pointer->tick();
        held.run();
        if (s == 60) {
            EXPECT_TRUE(whys(held, "pointer_released").empty());
        }
    }
    EXPECT_EQ(whys(held, "pointer_released"), std::vector<std::string>{"timeout"});
}

TEST(PointerInjectorTest, StaleInputIsCountedAndOnlyReleasesAct) {
    InputRig rig;
    rig.start();
    rig.pointer->handle(rig.pointerMessage(Kind::down, 0.5, 0.5, 10));
    rig.run();
    rig.pointer->handle(rig.pointerMessage(Kind::move, 0.6, 0.5, 1500));
    // Both messages are late, but only the move is dropped. The up still releases the button, so
    // it counts under late_releases, and its 1600 ms is the greatest age.
    rig.pointer->handle(rig.pointerMessage(Kind::up, 0.6, 0.5, 1600));
    rig.run();
    EXPECT_EQ(
        mouseTypes(rig.service->posted()),
        (std::vector<MouseEventType>{MouseEventType::mouseMoved, MouseEventType::leftMouseDown,
                                     MouseEventType::leftMouseUp}));
    rig.pointer->tick();
    rig.run();
    ASSERT_EQ(rig.log("pointer_late").size(), 1u);
    EXPECT_EQ(rig.log("pointer_late")[0].fields,
              (LogFields{{"dropped", 1}, {"late_releases", 1}, {"max_age_ms", 1600.0}}));
}

TEST(PointerInjectorTest, PressWaitsForTheTextTypedBeforeIt) {
    // The keyboard queue runs only when the test drives its clock.
    InputRig rig(true);
    rig.start();
    rig.keyboard->handle(rig.text("first", 1), 1);
    rig.pointer->handle(rig.pointerMessage(Kind::click));
    // Time passes on the pointer's clock only, so the text stays unfinished and the press keeps
    // waiting.
    rig.clock->advance(300 * kMs);
    EXPECT_TRUE(rig.service->posted().empty());
    // The text has to finish first; moving the pointer's clock alone would end in the wait's
    // time-out. The result is one text followed by the three events of the click.
    rig.keyboardClock->runUntilIdle();
    rig.clock->runUntilIdle();
    const auto posted = rig.service->posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<platform::RecordingInputService::Text>(posted[0]));
    EXPECT_TRUE(rig.log("pointer_text_wait_timeout").empty());

    // A text that never finishes holds a press for 1 s at most.
    InputRig stuck(true);
    stuck.start();
    stuck.keyboard->handle(stuck.text("never", 1), 1);
    stuck.pointer->handle(stuck.pointerMessage(Kind::click));
    stuck.clock->advance(999 * kMs);
    EXPECT_TRUE(stuck.service->posted().empty());
    stuck.clock->advance(1 * kMs);
    EXPECT_EQ(stuck.service->posted().size(), 3u);
    EXPECT_EQ(stuck.log("pointer_text_wait_timeout").size(), 1u);
}

TEST(PointerInjectorTest, LayoutHoldReleasesAndRefusesInput) {
    InputRig rig(true);
    rig.start();
    rig.pointer->handle(rig.pointerMessage(Kind::down));
    rig.run();
    // A press waiting on a text keeps the pointer queue busy past the hold's time-out.
    rig.keyboard->handle(rig.text("slow", 1), 1);
    rig.pointer->handle(rig.pointerMessage(Kind::click));
    std::optional<bool> reached;
    // The queue is still held up by the waiting press, so the callback gets false after 0.5 s. The
    // hold is in force all the same, which is why the press is refused when its own wait ends at 1
    // s.
    rig.pointer->beginLayoutChange("mode_switch", 0.5, [&](bool r) { reached = r; });
    rig.clock->advance(500 * kMs);
    EXPECT_EQ(reached, false);
    ASSERT_EQ(rig.log("pointer_layout_wait_timeout").size(), 1u);
    EXPECT_EQ(rig.log("pointer_layout_wait_timeout")[0].fields,
              (LogFields{{"why", "mode_switch"}, {"after_s", 0.5}}));
    rig.clock->advance(500 * kMs);
    // The press was decided during the hold; the hold then let go of the held button.
    EXPECT_EQ(rig.pressReports.get(), std::vector<std::string>{"layout_changing"});
    EXPECT_EQ(whys(rig, "pointer_released"), std::vector<std::string>{"mode_switch"});
    rig.run();  // the text is typed at last
    // The hold outlasts its time-out until endLayoutChange(), so this press is refused too and
    // adds a second report.
    rig.pointer->handle(rig.pointerMessage(Kind::click));
    rig.run();
    EXPECT_EQ(rig.pressReports.get().size(), 2u);
    rig.pointer->endLayoutChange();
    rig.pointer->endLayoutChange();  // never below zero
    const auto before = rig.service->posted().size();
    rig.pointer->handle(rig.pointerMessage(Kind::click));
    rig.run();
    EXPECT_EQ(rig.service->posted().size(), before + 3);

    // An idle queue gets there in time.
    InputRig idle;
    idle.start();
    // reached is still false from the rig above, so true can only come from this callback.
    idle.pointer->beginLayoutChange("placement", 0.5, [&](bool r) { reached = r; });
    idle.run();
    EXPECT_EQ(reached, true);
}

TEST(PointerInjectorTest, DisablingReleasesOnce) {
    InputRig rig;
    rig.start();
    rig.pointer->handle(rig.pointerMessage(Kind::down));
    rig.run();
    rig.pointer->setTarget(std::nullopt, true);
    // The second call finds no button held any more, so a single release is logged.
    rig.pointer->setTarget(std::nullopt, true);
    rig.run();
    EXPECT_EQ(whys(rig, "pointer_released"), std::vector<std::string>{"disabled"});
    // Without a display there is no knowing whether the cursor is still on it.
    EXPECT_EQ(rig.log("pointer_released")[0].fields.at("return_skipped"), JSONValue("no_display"));

    // Input switched off with the display still there: the cursor goes back to the user.
    InputRig off;
    off.start();
    off.pointer->handle(off.pointerMessage(Kind::down));
    off.pointer->setTarget(kPhoneDisplay, false);
    off.run();
    // The last event is the move that takes the cursor back to (200, 300), its place before the
    // press.
    EXPECT_EQ(mouseTypes(off.service->posted()).back(), MouseEventType::mouseMoved);
    EXPECT_EQ(off.service->cursorLocation(), (platform::DisplayPoint{200, 300}));
}

TEST(PointerInjectorTest, PermissionComingBackPostsTheOwedUp) {
    InputRig rig;
    int denied = 0;
    rig.pointer->onDenied.set([&](std::monostate) { ++denied; });
    rig.start();
    // The result tells whether the permission has changed since it was last looked at; here
    // nothing has changed since start().
    EXPECT_FALSE(rig.pointer->refreshPermission());
    rig.pointer->handle(rig.pointerMessage(Kind::down));
    rig.run();
    rig.service->updateFacts([](Facts& f) { f.permitted = false; });
    EXPECT_TRUE(rig.pointer->refreshPermission());
    // This up is tried without permission and stays owed, but it does not count as a denial. The
    // click after it is the one that does.
    rig.pointer->handle(rig.pointerMessage(Kind::up));
    rig.pointer->handle(rig.pointerMessage(Kind::click));
    rig.run();
    EXPECT_EQ(denied, 1);
    rig.service->updateFacts([](Facts& f) { f.permitted = true; });
    EXPECT_TRUE(rig.pointer->refreshPermission());
    rig.run();
    EXPECT_EQ(whys(rig, "pointer_released"), std::vector<std::string>{"permission_restored"});
    auto types = mouseTypes(rig.service->posted());
    // One up was posted while permission was missing and the owed one after it came back; the
    // service records both.
    EXPECT_EQ(std::count(types.begin(), types.end(), MouseEventType::leftMouseUp), 2);
}

TEST(PointerInjectorTest, ReturnedCursorIsCheckedAFewMomentsLater) {
    InputRig rig;
    rig.start();
    auto tap = rig.pointerMessage(Kind::click);
    tap.returnsCursor = true;
    rig.pointer->handle(tap);
    rig.run();
    EXPECT_EQ(rig.service->cursorLocation(), (platform::DisplayPoint{200, 300}));
    // The cursor is now 3 and 4 points away from the return point, so the distance logged 100 ms
    // after the return is 5.
    rig.service->updateFacts([](Facts& f) { f.cursor = platform::DisplayPoint{203, 304}; });
    rig.advance(100 * kMs);
    ASSERT_EQ(rig.log("pointer_return_check").size(), 1u);
    EXPECT_EQ(rig.log("pointer_return_check")[0].fields,
              (LogFields{{"off_pt", 5.0}, {"after_ms", 100.0}}));
}

}  // namespace pointer_injector_tests
}  // namespace
}  // namespace duvela
