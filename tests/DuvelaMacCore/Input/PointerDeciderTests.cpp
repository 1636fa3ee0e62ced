/*
 * Checks PointerDecider, which turns one pointer message and a context into an outcome, a list of
 * mouse and wheel events and an optional log line. Nothing is posted here; the tests compare the
 * returned actions. The decider remembers the held button, click series, scroll gesture, trackpad
 * position and counts between calls, so the order of messages matters and a new Desk starts over.
 * Desk feeds the points of returned mouse events back as the cursor that later decisions read, and
 * its time moves only when a test changes it.
 */
#include "DuvelaMacCore/Input/PointerDecider.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duvela {
namespace {
namespace pointer_decider_tests {

using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::WheelEvent;
using Kind = PointerEventMessage::Kind;
using Phase = PointerEventMessage::Phase;
using Outcome = PointerDecider::Outcome;
using Action = PointerDecider::Action;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1'000 * kMs;
constexpr std::uint64_t kStart = 100 * kSecond;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const PointRect kBounds{0, 0, 1920, 1080};
// The user's own display, left of the phone's.
const PointRect kMain{-1440, 0, 1440, 900};

// A context that permits everything: display known, input enabled, permission granted. The default
// cursor (-500, 300) lies on kMain, outside the phone's display, so a returned cursor has
// somewhere to go back to.
PointerDecider::Context context(std::optional<DisplayPoint> cursor = DisplayPoint{-500, 300}) {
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

PointerEventMessage msg(Kind kind, double x = 0.5, double y = 0.5) {
    PointerEventMessage m;
    m.kind = kind;
    m.x = x;
    m.y = y;
    return m;
}

PointerEventMessage scroll(Phase phase, std::optional<double> dx = std::nullopt,
                           std::optional<double> dy = std::nullopt) {
    auto m = msg(Kind::scroll);
    m.phase = phase;
    m.dx = dx;
    m.dy = dy;
    return m;
}

Action move(double x, double y) {
    return MouseEvent{MouseEventType::mouseMoved, {x, y}};
}
Action button(MouseEventType type, double x, double y, std::int64_t state,
              MouseButton b = MouseButton::left) {
    return MouseEvent{type, {x, y}, b, state};
}

// Decides a message and lets the cursor follow what was posted, as on a real desktop.
struct Desk {
    PointerDecider decider;
    PointerDecider::Context ctx = context();
    std::uint64_t now = kStart;

    PointerDecider::Result operator()(const PointerEventMessage& m,
                                      std::optional<double> lateAgeMs = std::nullopt) {
        auto result = decider.decide(m, now, ctx, lateAgeMs, 0.5);
        // Only mouse events carry the cursor along; wheel events leave it where it is. With
        // several in one result the last point wins, so after a tap that returns the cursor it
        // reads as the return point.
        for (const auto& a : result.actions)
            if (const auto* e = std::get_if<MouseEvent>(&a)) ctx.cursor = e->point;
        return result;
    }
};

TEST(PointerDeciderTest, GeometryMapsAndClampsOntoTheDisplay) {
    // A display 1920 wide has whole points 0 to 1919, so 1.0 maps to the last of them. A NaN
    // coordinate gives the centre.
    EXPECT_EQ(PointerDecider::mapPoint(1.0, 1.0, kBounds), (DisplayPoint{1919, 1079}));
    EXPECT_EQ(PointerDecider::mapPoint(kNaN, 0.5, kBounds), (DisplayPoint{960, 540}));
    // x is held at the left edge, 100, and y at the last point inside the bottom, 50 + 100 - 1 =
    // 149.
    EXPECT_EQ(PointerDecider::mapPoint(-3, 7, PointRect{100, 50, 200, 100}),
              (DisplayPoint{100, 149}));
    EXPECT_EQ(PointerDecider::clampPoint({kNaN, 2000.7}, kBounds), (DisplayPoint{960, 1079}));
    // Unlike clampPoint, this keeps the fraction of 10.25 while still holding -4 at the edge.
    EXPECT_EQ(PointerDecider::clampExact({-4, 10.25}, kBounds), (DisplayPoint{0, 10.25}));

    Desk desk;
    auto r = desk(msg(Kind::click, 1.0, 1.0));
    EXPECT_EQ(r.actions.front(), move(1919, 1079));
    // mapPoint puts NaN and values outside 0 to 1 somewhere on the display, but a decision refuses
    // them, posts nothing and logs the refusal. 1.0 itself is still accepted.
    for (double x : {1.0001, kNaN, -0.01}) {
        r = desk(msg(Kind::click, x, 0.5));
        EXPECT_EQ(r.outcome, Outcome::outOfRange) << x;
        EXPECT_TRUE(r.actions.empty());
        ASSERT_TRUE(r.log);
        EXPECT_EQ(r.log->at("kind"), JSONValue("click"));
    }
}

TEST(PointerDeciderTest, ClickCountCyclesOneTwoThree) {
    Desk desk;
    desk.ctx.bounds = PointRect{0, 0, 1024, 1024};  // so that x / 1024 maps back exactly
    std::vector<std::int64_t> states;
    auto click = [&](double x, std::uint64_t at) {
        desk.now = at;
        auto r = desk(msg(Kind::click, x / 1024.0, 0.5));
        // The click's first action is the move, so the press with the count is at index 1.
        states.push_back(std::get<MouseEvent>(r.actions.at(1)).clickState);
    };
    // Four clicks 200 ms apart on one point count 1, 2, 3 and then start over at 1.
    for (int i = 0; i < 4; ++i) click(512, kStart + i * 200 * kMs);
    click(523, kStart + 800 * kMs);   // 11 points away: a new series
    click(523, kStart + 1400 * kMs);  // 0.6 s later: too slow
    // The distance allowed within a series depends on this scale. Before it was set, 11 points
    // were already too far; now the click at 562, 39 points from 523, counts 2, and the one at 603
    // starts again at 1.
    desk.ctx.macPointsPerPhonePoint = 6.0;
    click(562, kStart + 1500 * kMs);  // 39 points away, limit 40
    click(603, kStart + 1600 * kMs);  // 41 points away
    EXPECT_EQ(states, (std::vector<std::int64_t>{1, 2, 3, 1, 1, 1, 2, 1}));

    // A click posts move, down and up with the count, then logs it.
    Desk fresh;
    auto r = fresh(msg(Kind::click, 0.25, 0.5));
    EXPECT_EQ(r.actions, (std::vector<Action>{move(480, 540),
                                              button(MouseEventType::leftMouseDown, 480, 540, 1),
                                              button(MouseEventType::leftMouseUp, 480, 540, 1)}));
    EXPECT_EQ(*r.log, (LogFields{{"kind", "click"}, {"count", 1}, {"outcome", "posted"}}));
}

TEST(PointerDeciderTest, FramesOfAnotherShapeAreStale) {
    struct Case {
        std::int64_t frameW, frameH;
        double modeW, modeH;
        bool stale;
    };
    // The proportions are compared with some tolerance: 2.00 against 2.06 is 3 % apart and
    // accepted, 2.00 against 2.07 is 3.5 % apart and stale. A frame turned on its side is stale
    // too. With a zero side there is no usable ratio, and the frame is not called stale.
    for (auto c : {Case{1170, 2532, 2532, 1170, true}, Case{2000, 1000, 2060, 1000, false},
                   Case{2000, 1000, 2070, 1000, true}, Case{0, 1000, 2070, 1000, false},
                   Case{2000, 1000, 2070, 0, false}}) {
        auto m = msg(Kind::click);
        m.frameWidth = c.frameW;
        m.frameHeight = c.frameH;
        auto ctx = context();
        ctx.modePixelSize = platform::DisplaySize{c.modeW, c.modeH};
        EXPECT_EQ(PointerDecider::isStaleFrame(m, ctx), c.stale) << c.frameW << "x" << c.frameH;
    }
    auto m = msg(Kind::click);
    m.frameWidth = 1170;
    m.frameHeight = 2532;
    Desk desk;
    desk.ctx.modePixelSize = platform::DisplaySize{2532, 1170};
    EXPECT_EQ(desk(m).pressReport(), "stale");
}

TEST(PointerDeciderTest, AnUpAlwaysLetsGoOfAHeldButton) {
    struct Case {
        const char* name;
        std::function<void(PointerDecider::Context&)> change;
        Outcome outcome;
        DisplayPoint at;
    };
    const std::vector<Case> cases = {
        {"on time", [](auto&) {}, Outcome::posted, {480, 270}},
        {"while disabled", [](auto& c) { c.enabled = false; }, Outcome::posted, {480, 270}},
        {"during a layout change",
         [](auto& c) { c.layoutChanging = true; },
         Outcome::posted,
         {480, 270}},
        {"bounds unknown", [](auto& c) { c.bounds.reset(); }, Outcome::posted, {960, 540}},
        {"without permission", [](auto& c) { c.permitted = false; }, Outcome::denied, {480, 270}},
    };
    for (const auto& c : cases) {
        Desk desk;
        desk(msg(Kind::down));
        c.change(desk.ctx);
        auto r = desk(msg(Kind::up, 0.25, 0.25));
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.actions,
                  (std::vector<Action>{button(MouseEventType::leftMouseUp, c.at.x, c.at.y, 1)}))
            << c.name;
        EXPECT_FALSE(r.countsAsDenied);
        // Without permission the up is still among the actions, but pendingUp records that it
        // remains owed. buttonDown is cleared in each of the cases.
        EXPECT_EQ(desk.decider.pendingUp, c.outcome == Outcome::denied) << c.name;
        EXPECT_FALSE(desk.decider.buttonDown);
    }
}

TEST(PointerDeciderTest, UnmatchedUpIsLoggedOncePerMinute) {
    Desk desk;
    auto first = desk(msg(Kind::up));
    EXPECT_EQ(first.outcome, Outcome::ignored);
    EXPECT_EQ(*first.log, (LogFields{{"kind", "up"}, {"outcome", "ignored"}}));
    // 59 s after the logged release another one is only counted; at 60 s and 1 ns a new log line
    // is written.
    desk.now += 59 * kSecond;
    EXPECT_FALSE(desk(msg(Kind::up)).log);
    EXPECT_EQ(desk.decider.ignoredReleasesInWindow, 1);
    desk.now += 1 * kSecond + 1;
    EXPECT_TRUE(desk(msg(Kind::up)).log);
}

TEST(PointerDeciderTest, WithoutPermissionPressesAskForItAndMovesStayQuiet) {
    Desk desk;
    desk.ctx.permitted = false;
    auto click = desk(msg(Kind::click));
    EXPECT_EQ(click.outcome, Outcome::denied);
    EXPECT_TRUE(click.countsAsDenied);
    EXPECT_TRUE(click.log);
    // A refused move has the same outcome as a refused press, but it neither counts as denied nor
    // writes a log line.
    auto hover = desk(msg(Kind::move));
    EXPECT_EQ(hover.outcome, Outcome::denied);
    EXPECT_FALSE(hover.countsAsDenied);
    EXPECT_FALSE(hover.log);
}

TEST(PointerDeciderTest, RefusalsOfPresses) {
    Desk desk;
    desk.ctx.hardwareButtonDown = true;
    auto busy = desk(msg(Kind::down));
    EXPECT_EQ(busy.outcome, Outcome::busy);
    EXPECT_EQ(busy.pressReport(), "busy");
    desk.ctx.hardwareButtonDown = false;
    desk.ctx.layoutChanging = true;
    auto changing = desk(msg(Kind::secondaryClick));
    EXPECT_EQ(
        *changing.log,
        (LogFields{{"kind", "secondaryClick"}, {"outcome", "stale"}, {"why", "layout_changing"}}));
    EXPECT_EQ(changing.pressReport(), "layout_changing");
    EXPECT_FALSE(desk(msg(Kind::drag)).log);
    desk.ctx.layoutChanging = false;
    desk.ctx.enabled = false;
    auto off = desk(msg(Kind::click));
    EXPECT_EQ(off.outcome, Outcome::disabled);
    // Unlike the busy and layout refusals above, a press refused because input is switched off
    // gives no report.
    EXPECT_FALSE(off.pressReport());
}

TEST(PointerDeciderTest, SmallScrollStepsAddUpToWholePoints) {
    Desk desk;
    desk.ctx.bounds = PointRect{0, 0, 1000, 800};
    auto began = desk(scroll(Phase::began));
    // A beginning without a delta only moves the cursor to the scroll point, here the centre of
    // the 1000 by 800 display.
    EXPECT_EQ(began.actions, (std::vector<Action>{move(500, 400)}));
    std::vector<std::vector<Action>> steps;
    // Deltas are fractions of the display: 0.0004 of 1000 is 0.4 points. The sums 0.4 and 0.8 post
    // nothing; 1.2 posts one whole point.
    for (int i = 0; i < 3; ++i) steps.push_back(desk(scroll(Phase::changed, 0.0004)).actions);
    EXPECT_TRUE(steps[0].empty());
    EXPECT_TRUE(steps[1].empty());
    EXPECT_EQ(steps[2], (std::vector<Action>{WheelEvent{0, 1, DisplayPoint{500, 400}}}));

    // The phone's delta is clamped to one display height.
    auto big = desk(scroll(Phase::changed, std::nullopt, -3.0));
    // -3.0 is held to -1.0, which times the height of 800 gives -800.
    EXPECT_EQ(std::get<WheelEvent>(big.actions.at(0)).vertical, -800);
    auto end = desk(scroll(Phase::ended));
    // moves counts the two wheel events, not the four changed messages, two of which posted
    // nothing.
    EXPECT_EQ(*end.log, (LogFields{{"kind", "scroll"}, {"moves", 2}, {"outcome", "posted"}}));
    EXPECT_FALSE(desk.decider.scrollActive);
}

TEST(PointerDeciderTest, ScrollGestureEndsWhenTheLayoutOrTheUserMoves) {
    Desk desk;
    desk(scroll(Phase::began));
    // A gesture is tied to the bounds it began on. When they differ at the next step it ends as
    // stale, and scrollActive is cleared.
    desk.ctx.bounds = PointRect{0, 0, 1280, 720};
    auto stale = desk(scroll(Phase::changed, 0.1));
    EXPECT_EQ(stale.outcome, Outcome::stale);
    EXPECT_EQ(
        *stale.log,
        (LogFields{
            {"kind", "scroll"}, {"moves", 0}, {"outcome", "stale"}, {"why", "layout_changed"}}));
    EXPECT_FALSE(desk.decider.scrollActive);

    Desk user;
    user(scroll(Phase::began, 0.1));
    // This is neither the scroll point nor the cursor's place before the gesture, (-500, 300), so
    // it counts as a movement by the user.
    user.ctx.cursor = DisplayPoint{-200, 100};  // the user took the cursor to their own display
    auto moved = user(scroll(Phase::changed, 0.1));
    EXPECT_EQ(moved.outcome, Outcome::ignored);
    EXPECT_EQ(moved.log->at("why"), JSONValue("moved_by_user"));
    EXPECT_TRUE(moved.actions.empty());
    // The cursor still reads where it was before the gesture moved it: it is put back on the
    // scroll point before the wheel event.
    Desk drift;
    drift(scroll(Phase::began));
    drift.ctx.cursor = DisplayPoint{-500, 300};
    auto step = drift(scroll(Phase::changed, 0.1));
    ASSERT_EQ(step.actions.size(), 2u);
    EXPECT_EQ(step.actions[0], move(960, 540));
    EXPECT_EQ(drift(scroll(Phase::ended)).log->at("stale_reads"), JSONValue(1));
}

TEST(PointerDeciderTest, MomentaryScrollVisitsThePhoneDisplayOnlyForEachWheelEvent) {
    Desk desk;
    auto began = scroll(Phase::began, 0.01);
    began.returnsCursor = true;
    auto r = desk(began);
    // 0.01 of 1920 is 19.2, cut to 19 points sideways; in the next step 0.01 of 1080 is 10.8, cut
    // to 10 upright. The wheel event takes the vertical amount first. Each of the two messages
    // goes to the scroll point, scrolls and returns to (-500, 300).
    EXPECT_EQ(r.actions, (std::vector<Action>{move(960, 540), WheelEvent{0, 19, {{960, 540}}},
                                              move(-500, 300)}));
    r = desk(scroll(Phase::changed, std::nullopt, 0.01));
    EXPECT_EQ(r.actions, (std::vector<Action>{move(960, 540), WheelEvent{10, 0, {{960, 540}}},
                                              move(-500, 300)}));
    r = desk(scroll(Phase::ended));
    EXPECT_EQ(r.log->at("momentary"), JSONValue(true));
    EXPECT_EQ(r.log->at("returned"), JSONValue(true));
    EXPECT_EQ(r.returnTarget, (DisplayPoint{-500, 300}));
}

TEST(PointerDeciderTest, AtCursorInputActsLikeATrackpad) {
    Desk desk;
    auto tap = msg(Kind::click);
    tap.atCursor = true;
    // The cursor is on the user's own display: the tap only places it on the phone's display.
    auto placed = desk(tap);
    EXPECT_EQ(placed.actions, (std::vector<Action>{move(960, 540)}));
    EXPECT_EQ(placed.pressReport(), "placed");
    EXPECT_EQ(placed.log->at("at_cursor"), JSONValue(true));
    // The first tap left the cursor at the centre of the phone's display, so this one is a real
    // click with move, down and up.
    auto second = desk(tap);
    EXPECT_EQ(second.actions.size(), 3u);
    EXPECT_FALSE(second.pressReport());

    // Movements smaller than a point add up on the unrounded position.
    auto nudge = msg(Kind::move);
    nudge.atCursor = true;
    nudge.dx = 0.0004;
    desk.ctx.bounds = PointRect{0, 0, 1000, 1000};
    desk.ctx.cursor = DisplayPoint{500, 500};
    // Both positions are set by hand so that the sum starts at exactly 500. The exact one runs
    // 500.4, 500.8, 501.2, and the posted point drops the fraction. A step that does not reach the
    // next whole point still posts a move.
    desk.decider.trackpadPosted = DisplayPoint{500, 500};
    desk.decider.trackpadExact = DisplayPoint{500, 500};
    std::vector<double> xs;
    for (int i = 0; i < 3; ++i)
        xs.push_back(std::get<MouseEvent>(desk(nudge).actions.at(0)).point.x);
    EXPECT_EQ(xs, (std::vector<double>{500, 500, 501}));
}

TEST(PointerDeciderTest, LateInputIsCountedAndOnlyReleasesAct) {
    Desk desk;
    desk(msg(Kind::down, 0.25, 0.25));
    auto lateMove = desk(msg(Kind::move), 120.4);
    EXPECT_EQ(lateMove.outcome, Outcome::late);
    EXPECT_TRUE(lateMove.actions.empty());
    auto lateUp = desk(msg(Kind::up, 0.9, 0.9), 980.5);
    EXPECT_EQ(lateUp.outcome, Outcome::posted);
    // A late up does not use its own coordinates.
    EXPECT_EQ(lateUp.actions,
              (std::vector<Action>{button(MouseEventType::leftMouseUp, 480, 270, 1)}));
    EXPECT_EQ(lateUp.log->at("late"), JSONValue(true));
    // Adds one more dropped message, so dropped is 2 together with the late move. The late up
    // counts under late_releases instead, and its 980.5 ms, rounded to 981, is the greatest age.
    // Taking the summary resets it, so a second one is empty.
    desk.decider.noteLate(15, true);
    EXPECT_EQ(
        *desk.decider.lateSummary(),
        (LogFields{{"dropped", 2}, {"late_releases", 1}, {"max_age_ms", 981.0}, {"same_jam", 1}}));
    EXPECT_FALSE(desk.decider.lateSummary());
}

TEST(PointerDeciderTest, AdmissionLimitsPressesAndMovesButNeverReleases) {
    PointerDecider decider;
    int presses = 0, moves = 0, ups = 0;
    // The 300 rounds take 300 ns in all, well within one second. Presses and moves have separate
    // limits, 20 and 250, while every release gets in, since refusing one could leave a button
    // held down.
    for (int i = 0; i < 300; ++i) {
        presses += decider.admit(msg(Kind::click), kStart + i) ? 1 : 0;
        moves += decider.admit(msg(Kind::drag), kStart + i) ? 1 : 0;
        ups += decider.admit(msg(Kind::up), kStart + i) ? 1 : 0;
    }
    EXPECT_EQ(presses, 20);
    EXPECT_EQ(moves, 250);
    EXPECT_EQ(ups, 300);
    EXPECT_EQ(decider.limitedInWindow, 280 + 50);
    // Exactly one second after the first press there is room for another.
    EXPECT_TRUE(decider.admit(msg(Kind::click), kStart + kSecond));
}

TEST(PointerDeciderTest, ATapThatAsksForTheCursorBackReturnsIt) {
    Desk desk;
    auto tap = msg(Kind::click, 0.5, 0.5);
    tap.returnsCursor = true;
    auto r = desk(tap);
    ASSERT_EQ(r.actions.size(), 4u);
    EXPECT_EQ(r.actions[3], move(-500, 300));
    EXPECT_EQ(r.returnTarget, (DisplayPoint{-500, 300}));
    EXPECT_EQ(r.log->at("returned"), JSONValue(true));

    // A drag asking for a return, with the user's own display gone by its end.
    Desk gone;
    auto down = msg(Kind::down);
    // Only the down asks for the return; the decider keeps that wish until the up, which does not
    // repeat it.
    down.returnsCursor = true;
    gone(down);
    // (-500, 300) is no longer allowed as a return point, so the up is posted alone and the log
    // says why the cursor stays.
    gone.ctx.cursorReturnAllowed = [](DisplayPoint p) {
        return PointerDecider::contains(kBounds, p);
    };
    auto up = gone(msg(Kind::up));
    EXPECT_EQ(up.log->at("return_skipped"), JSONValue("no_return_display"));
    EXPECT_EQ(up.actions.size(), 1u);
}

}  // namespace pointer_decider_tests
}  // namespace
}  // namespace duvela
