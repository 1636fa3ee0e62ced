/*
 * Checks the engine's small decision rules as plain calls, with no displays, queues or clock: each
 * takes facts as arguments and returns a decision. Most tests walk a table of rows and name the
 * failing row in the message. Where a rule depends on what went before, the state is explicit: the
 * placement retry flag is handed back in by the caller, and the flap detector keeps its own times
 * and is told the time in seconds with each call. Order therefore matters within those tests,
 * while table rows elsewhere stand alone.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaMacCore/Engine/InputTargets.h"
#include "DuvelaMacCore/Engine/ListenerFailure.h"
#include "DuvelaMacCore/Engine/PlacementRules.h"
#include "DuvelaMacCore/Engine/RefreshPlan.h"

namespace duvela {
namespace {

// A fallback needs all of these at once: a failure of the current listener, kind "tcp" or "udp",
// fixed ports, no fallback used before and no chain. A failure that is not current is ignored
// whatever the rest says; any other current failure in the table shuts down.
TEST(ListenerFailure, FallbackOnceOnFixedPortsWithoutAChain) {
    using A = ListenerFailureAction;
    struct Case {
        bool current;
        const char* kind;
        bool fixed, used, chain;
        A action;
    };
    // Each shutdown row differs from one of the two fallback rows in a single input, so a failing
    // row points at the condition that broke. The last one shows that the kind is compared with
    // case: "TCP" is not "tcp".
    const std::vector<Case> cases = {
        {false, "tcp", true, false, false, A::ignore},
        {false, "bonjour", false, true, true, A::ignore},
        {true, "tcp", true, false, false, A::fallback},
        {true, "udp", true, false, false, A::fallback},
        {true, "tcp", false, false, false, A::shutdown},
        {true, "tcp", true, true, false, A::shutdown},
        {true, "udp", true, false, true, A::shutdown},
        {true, "bonjour", true, false, false, A::shutdown},
        {true, "TCP", true, false, false, A::shutdown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListenerFailure::action(c.current, c.kind, c.fixed, c.used, c.chain), c.action)
            << c.current << c.kind << c.fixed << c.used << c.chain;
}

TEST(InputTargets, PointerAndKeyboardEnabledOnlyTogether) {
    // The starting point allows all input; each row then changes just the facts its name speaks
    // of.
    InputTargets::Facts ready;
    ready.acceptPointerInput = ready.acceptKeyboardInput = ready.receiverPresent = true;
    ready.hasChain = true;
    ready.chainDisplayID = 42;
    struct Case {
        const char* name;
        void (*change)(InputTargets::Facts&);
        // In order: the display to aim at, whether the pointer is on, whether the keyboard is on.
        InputTargets targets;
    };
    // The two switches are not symmetrical: keyboard off leaves the pointer on, but pointer off
    // takes the keyboard with it. No chain gives no display at all, while a chain without a
    // display gives 0. A capture failure counts only once there is a chain, which is why the
    // second row still allows input.
    const std::vector<Case> cases = {
        {"everything allows input", [](InputTargets::Facts&) {}, {42, true, true}},
        {"phone present before its chain",
         [](InputTargets::Facts& f) {
             f.hasChain = false;
             f.captureFailed = true;
         },
         {std::nullopt, true, true}},
        {"chain without a display",
         [](InputTargets::Facts& f) { f.chainDisplayID.reset(); },
         {0, true, true}},
        {"paused", [](InputTargets::Facts& f) { f.paused = true; }, {42, false, false}},
        {"capture failed",
         [](InputTargets::Facts& f) { f.captureFailed = true; },
         {42, false, false}},
        {"keyboard off",
         [](InputTargets::Facts& f) { f.acceptKeyboardInput = false; },
         {42, true, false}},
        {"pointer off",
         [](InputTargets::Facts& f) { f.acceptPointerInput = false; },
         {42, false, false}},
        {"paused for the session",
         [](InputTargets::Facts& f) { f.pointerPausedForSession = true; },
         {42, false, false}},
        {"view-only", [](InputTargets::Facts& f) { f.viewOnly = true; }, {42, false, false}},
        {"no phone", [](InputTargets::Facts& f) { f.receiverPresent = false; }, {42, false, false}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's changes out of the next.
        auto facts = ready;
        c.change(facts);
        EXPECT_EQ(InputTargets::compute(facts), c.targets) << c.name;
    }
}

// The answer is where the machine lies as seen from the phone's display. A shared edge decides
// first; without one, the position relative to the main display does.
TEST(PlacementRules, MacSideFromTouchingDisplaysElseTheMainDisplay) {
    const CGRectLike main{0, 0, 1440, 900};
    struct Case {
        const char* name;
        CGRectLike display;
        std::vector<CGRectLike> others;
        std::optional<MacSide> side;
    };
    // Here y grows downwards. In the first row the display starts at x 1440, exactly where the
    // main display ends, so the machine is on its left. In the fourth, y 1000 lies 100 below the
    // main display's end at 900, so the machine is above. In the last, the external display ends
    // at 1440 + 1440 = 2880, where the phone's begins. An overlap gives no side.
    const std::vector<Case> cases = {
        {"placed right of the main display", {1440, 75, 1280, 750}, {main}, MacSide::left},
        {"placed left of the main display", {-1280, 75, 1280, 750}, {main}, MacSide::right},
        {"apart from every display, right of main", {3000, 0, 1280, 750}, {main}, MacSide::left},
        {"apart, below main", {0, 1000, 1280, 750}, {main}, MacSide::above},
        {"overlapping the main display", {100, 100, 1280, 750}, {main}, std::nullopt},
        {"touching an external display on its left",
         {2880, 0, 1280, 750},
         {main, {1440, 0, 1440, 900}},
         MacSide::left},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlacementRules::macSide(c.display, c.others, main), c.side) << c.name;
}

TEST(PlacementRules, OneRetryPerRunOfFailures) {
    // The rule keeps no state of its own; this flag carries it from one step to the next, so the
    // steps must run in order.
    bool retried = false;
    const std::vector<std::pair<std::int32_t, bool>> steps = {
        {1000, true},   // first failure retries
        {1000, false},  // the retry fails too: no second retry
        {0, false},     // success re-arms
        {1001, true},   // the next failure retries again
    };
    for (const auto& [status, retry] : steps) {
        const auto placed = PlacementRules::afterPlacement(status, retried);
        EXPECT_EQ(placed.retry, retry) << status;
        retried = placed.retried;
    }
}

TEST(PlacementRules, ScreenInfoInsets) {
    // Here y counts upwards. The visible area starts at 70, which is the bottom inset, and ends at
    // 70 + 705 = 775, leaving 800 - 775 = 25 at the top. Left and right edges coincide, so both of
    // those insets are 0.
    const auto fields = PlacementRules::screenInfoFields("Duvela", true, {1440, 0, 1280, 800},
                                                         {1440, 70, 1280, 705});
    EXPECT_EQ(fields.at("top_inset"), JSONValue(25.0));
    EXPECT_EQ(fields.at("bottom_inset"), JSONValue(70.0));
    EXPECT_EQ(fields.at("left_inset"), JSONValue(0.0));
    EXPECT_EQ(fields.at("right_inset"), JSONValue(0.0));
    EXPECT_EQ(fields.at("separate_spaces"), JSONValue(true));
    // The exact count makes a field added to or dropped from the log entry fail here.
    EXPECT_EQ(fields.size(), 8u);
}

const std::vector<std::string> add = {"add"};

TEST(ExternalDisplayFlapDetector, ThreeAdditionsWithinAMinuteRaiseOneAlert) {
    ExternalDisplayFlapDetector detector;
    EXPECT_FALSE(detector.record(5, add, 100.0));
    EXPECT_FALSE(detector.record(5, add, 110.0));
    EXPECT_TRUE(detector.record(5, add, 120.0));
    EXPECT_EQ(detector.times().size(), 3u);
    // The ID is listed once although it was added three times.
    EXPECT_EQ(detector.ids(), (std::vector<std::uint32_t>{5}));
    // A fourth within the minute after the alert raises none.
    EXPECT_FALSE(detector.record(5, add, 130.0));
    // 61 s after the first, the first no longer counts.
    EXPECT_FALSE(detector.record(5, add, 161.0));
    EXPECT_EQ(detector.times(), (std::vector<double>{110.0, 120.0, 130.0, 161.0}));
    // A minute after the alert a new one may come.
    EXPECT_TRUE(detector.record(5, add, 180.0));

    const auto fields = detector.alertFields(120.0, {});
    // The four are 120, 130, 161 and 180. The addition at 110 is 70 s old and gone, while the one
    // at 120 is exactly 60 s old and still counts.
    EXPECT_EQ(fields.at("count"), JSONValue(4));
    EXPECT_EQ(fields.at("window_s"), JSONValue(60.0));
    EXPECT_EQ(fields.at("ids"), JSONValue::array({5}));
}

TEST(ExternalDisplayFlapDetector, IgnoresBeginsNonAdditionsAndAdditionsJustAfterAWake) {
    ExternalDisplayFlapDetector detector;
    // An "add" that comes together with "begin" is not counted, so the flags have to be looked at
    // as a set.
    EXPECT_FALSE(detector.record(5, std::vector<std::string>{"add", "begin"}, 1.0));
    EXPECT_FALSE(detector.record(5, std::vector<std::string>{"remove", "moved"}, 1.0));
    EXPECT_TRUE(detector.times().empty());
    detector.noteWake(100.0);
    // The quiet time after a wake is 10 s: 9.9 s after it an addition is dropped without a trace,
    // at 10.0 s it counts.
    EXPECT_FALSE(detector.record(5, add, 109.9));
    EXPECT_TRUE(detector.times().empty());
    EXPECT_FALSE(detector.record(5, add, 110.0));
    EXPECT_EQ(detector.times().size(), 1u);
    detector.reset();
    EXPECT_TRUE(detector.times().empty());
    // A reset forgets the additions but keeps the wake time, so the quiet time after a wake
    // outlasts it.
    EXPECT_EQ(detector.lastWakeS(), 100.0);
}

TEST(ExternalDisplayFlapDetector, KeepsTheLastEightDisplayIDs) {
    // A threshold of 100 keeps alerts out of this test.
    ExternalDisplayFlapDetector detector(100);
    for (std::uint32_t id = 1; id <= 9; ++id) detector.record(id, add, 1000.0 + id);
    // The ninth ID pushes out the oldest, 1; the rest keep their order of arrival.
    EXPECT_EQ(detector.ids(), (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    // A threshold below 1 is raised to 1.
    EXPECT_EQ(ExternalDisplayFlapDetector(0).threshold(), 1);
}

// The vendor decides: the first display carries the vendor taken as the program's own and keeps
// its serial, while the other is still listed, but without one.
TEST(ExternalDisplayFlapDetector, OnlineDisplaysKeepSerialsOnlyForOwnDisplays) {
    DisplayInfo own;
    own.id = 7;
    own.vendor = 31354;
    own.serial = 11;
    DisplayInfo other;
    other.id = 8;
    other.vendor = 1552;
    other.serial = 99;
    const std::vector<DisplayInfo> online = {own, other};
    const auto fields = ExternalDisplayFlapDetector().alertFields(120.0, online);
    const auto* list = fields.at("online").asArray();
    // The pointer is null when the field is not an array, so this must hold before it is followed.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[0].asObject()->contains("serial"));
    EXPECT_FALSE((*list)[1].asObject()->contains("serial"));
}

// The arguments are the wanted rate, whether the fallback applies and whether low power is on.
// Both limits bring 120 down to 60, and the fallback is the one named when both apply. At 60
// nothing is lowered, so no note is given.
TEST(RefreshPlan, EffectiveRate) {
    using N = RefreshNote;
    EXPECT_EQ(RefreshPlan::effective(120, true, true), (EffectiveRefresh{N::fallback, 60}));
    EXPECT_EQ(RefreshPlan::effective(120, false, true), (EffectiveRefresh{N::lowPower, 60}));
    EXPECT_EQ(RefreshPlan::effective(120, false, false), (EffectiveRefresh{std::nullopt, 120}));
    EXPECT_EQ(RefreshPlan::effective(60, true, true), (EffectiveRefresh{std::nullopt, 60}));
}

TEST(RefreshPlan, HowTheChainDiffersFromThePlan) {
    using D = RefreshPlanDifference;
    using N = RefreshNote;
    struct Case {
        const char* name;
        double current;
        std::optional<N> chainNote;
        EffectiveRefresh planned;
        D difference;
    };
    // A rate difference that a note explains, on the chain or on the plan, is left to a manual
    // change; without a note it comes from the setting and leads to a rebuild on arrival. In the
    // second row the plan has no note, but the chain was built at 60 under low power, and that is
    // enough. The last row's gap of 0.3 is too small to count.
    const std::vector<Case> cases = {
        {"low power turned on at 120", 120, std::nullopt, {N::lowPower, 60}, D::manualOnly},
        {"low power over, chain built at 60 for it",
         60,
         N::lowPower,
         {std::nullopt, 120},
         D::manualOnly},
        {"fallback still in effect", 60, N::fallback, {N::fallback, 60}, D::same},
        {"setting lowered from 120 to 60",
         120,
         std::nullopt,
         {std::nullopt, 60},
         D::rebuildOnArrival},
        {"setting raised from 60 to 120",
         60,
         std::nullopt,
         {std::nullopt, 120},
         D::rebuildOnArrival},
        {"59.7 against 60", 59.7, std::nullopt, {std::nullopt, 60}, D::same},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefreshPlan::difference(c.current, c.chainNote, c.planned), c.difference)
            << c.name;
}

TEST(RefreshPlan, MeasuredRateAndIdleTarget) {
    // A first measurement is taken if it is positive and finite. Later ones must also differ
    // enough from the known rate: 120.2 against 120 does not, 60 does.
    EXPECT_TRUE(RefreshPlan::takesMeasurement(std::nullopt, 120.0));
    EXPECT_FALSE(RefreshPlan::takesMeasurement(120.0, 120.2));
    EXPECT_TRUE(RefreshPlan::takesMeasurement(120.0, 60.0));
    EXPECT_FALSE(RefreshPlan::takesMeasurement(std::nullopt, 0.0));
    EXPECT_FALSE(RefreshPlan::takesMeasurement(std::nullopt, -60.0));
    EXPECT_FALSE(
        RefreshPlan::takesMeasurement(std::nullopt, std::numeric_limits<double>::infinity()));

    // With the flag set, the idle rate is capped at 60 and never raised: 120 becomes 60, while 50
    // stays 50.
    EXPECT_EQ(RefreshPlan::idleTarget({std::nullopt, 120}, true), 60.0);
    EXPECT_EQ(RefreshPlan::idleTarget({std::nullopt, 120}, false), 120.0);
    EXPECT_EQ(RefreshPlan::idleTarget({std::nullopt, 50}, true), 50.0);
    // The limit is half a hertz and belongs to the differing side: 0.4 apart is the same rate, 0.5
    // is not.
    EXPECT_FALSE(RefreshPlan::differs(60.0, 60.4));
    EXPECT_TRUE(RefreshPlan::differs(60.0, 60.5));
}

}  // namespace
}  // namespace duvela
