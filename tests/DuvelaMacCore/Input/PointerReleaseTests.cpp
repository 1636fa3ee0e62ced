/*
 * Checks how a pointer decider lets go of a held left button and hands the cursor back to where it
 * was taken from. The tests start from a decider that has admitted and decided a press, or from
 * one with only a return point set, then call one of the release paths with a context describing
 * cursor, display and permission. Each result is compared as a whole: the mouse events to post,
 * the log event with its fields, and the state left behind. That state decides the next call, so
 * many tests call twice to show that a release, return or debt is settled once.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Input/PointerDecider.h"

namespace duvela {
namespace {
namespace pointer_release_tests {

using platform::MouseEvent;
using platform::MouseEventType;
using Kind = PointerEventMessage::Kind;
using Action = PointerDecider::Action;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 100 * kSecond;
// The two displays meet at x = 0: kMain covers x from -1440 up to 0. A negative x in these tests
// is therefore a cursor outside kBounds.
const PointRect kBounds{0, 0, 1920, 1080};
const PointRect kMain{-1440, 0, 1440, 900};

// Builds the favourable context, enabled and permitted with a display; tests then spoil one field
// at a time. An empty cursor stands for a position that could not be read.
PointerDecider::Context context(std::optional<DisplayPoint> cursor) {
    PointerDecider::Context c;
    c.bounds = kBounds;
    c.enabled = true;
    c.permitted = true;
    c.cursor = cursor;
    c.cursorReturnAllowed = [](DisplayPoint p) {
        return PointerDecider::contains(kBounds, p) || PointerDecider::contains(kMain, p);
    };
    return c;
}

// x and y are fractions of the bounds, not points: 0.25 of 1920 by 1080 gives (480, 270).
PointerEventMessage msg(Kind kind, double x, double y) {
    PointerEventMessage m;
    m.kind = kind;
    m.x = x;
    m.y = y;
    return m;
}

Action up(double x, double y) {
    return MouseEvent{MouseEventType::leftMouseUp, {x, y}, platform::MouseButton::left, 1};
}
Action move(double x, double y) {
    return MouseEvent{MouseEventType::mouseMoved, {x, y}};
}

// A decider holding the left button at (480, 270), taken from a cursor at (-700, 200) on the
// user's own display, which it remembers as the place to return to.
PointerDecider holding() {
    PointerDecider d;
    const auto down = msg(Kind::down, 0.25, 0.25);
    // The press is admitted before it is decided, both with the same timestamp, which is also
    // where the timeout test starts counting.
    d.admit(down, kStart);
    d.decide(down, kStart, context(DisplayPoint{-700, 200}), std::nullopt, 0.5);
    EXPECT_TRUE(d.buttonDown);
    EXPECT_EQ(d.returnPoint, (DisplayPoint{-700, 200}));
    return d;
}

TEST(PointerReleaseTest, PhoneLeavingLetsGoAndReturnsTheCursor) {
    auto d = holding();
    auto r = d.release("receiver_left", true, false, context(DisplayPoint{510, 300}));
    // Order matters here: the button goes up first, then the cursor moves, otherwise the move
    // would drag whatever is held across to the other display. The up lands at the current cursor
    // (510, 300), not at the press (480, 270).
    EXPECT_EQ(r.actions, (std::vector<Action>{up(510, 300), move(-700, 200)}));
    EXPECT_EQ(r.logEvent, "pointer_released");
    EXPECT_EQ(*r.log, (LogFields{{"why", "receiver_left"}, {"returned", true}}));
    EXPECT_EQ(r.returnTarget, (DisplayPoint{-700, 200}));
    EXPECT_FALSE(d.buttonDown);
    // The return point is used up, which is why the same call below yields nothing.
    EXPECT_FALSE(d.returnPoint);

    // Nothing held and nowhere to return: nothing at all.
    r = d.release("receiver_left", true, false, context(DisplayPoint{510, 300}));
    EXPECT_TRUE(r.actions.empty());
    EXPECT_FALSE(r.log);
}

TEST(PointerReleaseTest, ReturnIsSkippedWhenTheUserHasTheCursorElsewhere) {
    struct Case {
        const char* name;
        PointerDecider::Context context;
        const char* skip;
    };
    // Each variant breaks one condition and leaves the others good, so the skip reason can come
    // only from that condition.
    auto noPermission = context(DisplayPoint{510, 300});
    noPermission.permitted = false;
    auto noDisplay = context(DisplayPoint{510, 300});
    noDisplay.bounds.reset();
    auto displayGone = context(DisplayPoint{510, 300});
    displayGone.cursorReturnAllowed = [](DisplayPoint) { return false; };
    // (-100, 100) lies in kMain, a place the cursor may be returned to, yet it counts as "outside"
    // because it is not in kBounds.
    const std::vector<Case> cases = {
        {"cursor already elsewhere", context(DisplayPoint{-100, 100}), "outside"},
        {"cursor unreadable", context(std::nullopt), "outside"},
        {"no permission", noPermission, "not_permitted"},
        {"no display", noDisplay, "no_display"},
        {"return display gone", displayGone, "no_return_display"},
    };
    for (const auto& c : cases) {
        // A new decider for each case, with a return point but no button held, so an empty action
        // list means that the return itself was left out.
        PointerDecider d;
        d.returnPoint = DisplayPoint{-700, 200};
        auto r = d.release("disabled", true, false, c.context);
        EXPECT_TRUE(r.actions.empty()) << c.name;
        EXPECT_EQ(r.logEvent, "pointer_return_skipped") << c.name;
        EXPECT_EQ(*r.log, (LogFields{{"why", "disabled"}, {"return_skipped", c.skip}})) << c.name;
    }
}

TEST(PointerReleaseTest, ReturnWaitsWhileAsleepAndHappensAfterWake) {
    auto d = holding();
    auto r = d.release("receiver_left", true, true, context(DisplayPoint{510, 300}));
    // Only the move is put off; the button still goes up at once, so it does not stay pressed
    // through the sleep.
    EXPECT_EQ(r.actions, (std::vector<Action>{up(510, 300)}));
    EXPECT_EQ(*r.log, (LogFields{{"why", "receiver_left"}, {"return_deferred", true}}));
    EXPECT_EQ(d.deferredReturn, (DisplayPoint{-700, 200}));

    r = d.returnDeferred(context(DisplayPoint{510, 300}));
    EXPECT_EQ(r.actions, (std::vector<Action>{move(-700, 200)}));
    EXPECT_EQ(r.logEvent, "pointer_returned");
    EXPECT_EQ(*r.log, (LogFields{{"why", "after_wake"}}));
    // The first call consumed the deferred point, so a second one has nothing to report.
    EXPECT_FALSE(d.returnDeferred(context(DisplayPoint{510, 300})).log);

    // Nothing held: the deferral has a line of its own.
    PointerDecider idle;
    idle.returnPoint = DisplayPoint{-700, 200};
    r = idle.release("receiver_left", true, true, context(DisplayPoint{510, 300}));
    EXPECT_EQ(r.logEvent, "pointer_return_deferred");
}

TEST(PointerReleaseTest, ReleaseAllEndsAtTheClampedCursorAndRespectsTheUsersMove) {
    auto d = holding();
    d.gestureReturn = DisplayPoint{-700, 200};
    // The user dragged the cursor off the display, more than 2 points from where it was.
    auto r = d.releaseAll("control_silent", context(DisplayPoint{-300, 2000}), false);
    // (-300, 2000) is clamped on each axis: x to 0 and y to 1079, the last whole point inside a
    // height of 1080.
    EXPECT_EQ(r.actions, (std::vector<Action>{up(0, 1079)}));
    EXPECT_EQ(*r.log, (LogFields{{"why", "control_silent"}, {"return_skipped", "moved_by_user"}}));
    EXPECT_EQ(d.lastPoint, (DisplayPoint{0, 1079}));
    // The return point waits for a full release.
    EXPECT_EQ(d.returnPoint, (DisplayPoint{-700, 200}));
    // With the button already up there is nothing left to release, even though a return point is
    // still stored.
    EXPECT_FALSE(d.releaseAll("control_silent", context(std::nullopt), false).log);

    // Without permission the up is posted anyway and owed until permission is back.
    auto owed = holding();
    // With no readable cursor the up falls back to the last known point, here the press at (480,
    // 270).
    auto noPermission = context(std::nullopt);
    noPermission.permitted = false;
    r = owed.releaseAll("mode_switch", noPermission, false);
    EXPECT_EQ(r.actions, (std::vector<Action>{up(480, 270)}));
    EXPECT_TRUE(owed.pendingUp);
    // The owed up goes to where the cursor is now, not to the point of the first attempt, and the
    // debt is cleared so that the call after it posts nothing.
    r = owed.releasePendingUp(context(DisplayPoint{12, 34}));
    EXPECT_EQ(r.actions, (std::vector<Action>{up(12, 34)}));
    EXPECT_EQ(*r.log, (LogFields{{"why", "permission_restored"}}));
    EXPECT_TRUE(owed.releasePendingUp(context(std::nullopt)).actions.empty());
}

TEST(PointerReleaseTest, TickLetsGoOfAForgottenButtonAndSummarisesRefusals) {
    auto d = holding();
    auto r = d.tickSummary(kStart + 60 * kSecond, context(DisplayPoint{510, 300}), 0);
    EXPECT_FALSE(r.log);  // exactly 60 s is not over the limit
    // Sets up a tick with two things to say, a timeout and refused events. The timeout takes the
    // log line, and the 4 must survive it.
    d.limitedInWindow = 4;
    r = d.tickSummary(kStart + 61 * kSecond, context(DisplayPoint{510, 300}), 0);
    EXPECT_EQ(r.actions, (std::vector<Action>{up(510, 300)}));  // the cursor stays
    EXPECT_EQ(*r.log, (LogFields{{"why", "timeout"}}));
    EXPECT_EQ(d.returnPoint, (DisplayPoint{-700, 200}));
    // The counters were kept for the next tick.
    d.ignoredReleasesInWindow = 2;
    r = d.tickSummary(kStart + 62 * kSecond, context(DisplayPoint{510, 300}), 3);
    EXPECT_EQ(r.logEvent, "pointer_limited");
    // 7 is the 4 kept from the timeout tick plus the 3 passed to this one. Reporting clears the
    // counters, so the next tick is silent.
    EXPECT_EQ(*r.log, (LogFields{{"count", 7}, {"before_queue", 3}, {"ignored_releases", 2}}));
    EXPECT_FALSE(d.tickSummary(kStart + 63 * kSecond, context(DisplayPoint{510, 300}), 0).log);
}

}  // namespace pointer_release_tests
}  // namespace
}  // namespace duvela
