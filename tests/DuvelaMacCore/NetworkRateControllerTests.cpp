#include "DuvelaMacCore/NetworkRateController.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace duvela {
namespace {

using Controller = NetworkRateController;
using Change = Controller::Change;
using Report = Controller::Report;

constexpr std::optional<std::int64_t> noBase = std::nullopt;

std::string describe(const std::optional<Change>& change) {
    if (!change) return "-";
    if (const auto* lowered = std::get_if<Controller::Lowered>(&*change))
        return "lowered(" + lowered->reason + ")";
    if (const auto* raised = std::get_if<Controller::Raised>(&*change))
        return raised->idle ? "raised(idle)" : "raised";
    return "stuckAtFloor";
}

Report calm() {
    return {.encodedToReceivedP95Ms = 40.0, .lostFrames = 0, .receivedFrames = 60};
}
Report delayed(double p95, std::int64_t lost = 0) {
    return {.encodedToReceivedP95Ms = p95, .lostFrames = lost, .receivedFrames = 60};
}
Report still() {
    return {.encodedToReceivedP95Ms = std::nullopt, .lostFrames = 0, .receivedFrames = 2};
}

// Feeds `count` copies of a report and returns what each answered.
std::vector<std::string> feed(Controller& c, const Report& r, int count,
                              std::optional<std::int64_t> base = noBase) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(describe(c.update(r, base)));
    return out;
}

TEST(NetworkRateController, ConstructionClampsCountsAndStartsAtFullScale) {
    const Controller c({.congestedMs = 200,
                        .severeMs = 500,
                        .calmMs = 100,
                        .lostFrames = 0,
                        .minimumFrames = -3,
                        .factor = 0.7,
                        .severeFactor = 0.5,
                        .minimumScale = 0.25,
                        .cutIntervalSeconds = 0,
                        .raiseAfterSeconds = -1,
                        .raiseStep = 0.1});
    EXPECT_EQ(c.settings().lostFrames, 1);
    EXPECT_EQ(c.settings().minimumFrames, 1);
    EXPECT_EQ(c.settings().cutIntervalSeconds, 1);
    EXPECT_EQ(c.settings().raiseAfterSeconds, 1);
    EXPECT_EQ(c.scale(), 1.0);
    EXPECT_FALSE(c.isReduced());
    EXPECT_FALSE(c.ceiling().has_value());
}

TEST(NetworkRateController, StartGraceIgnoresDelayButNotLoss) {
    Controller c;
    c.noteStreamStart();
    EXPECT_EQ(describe(c.update(delayed(900), noBase)), "-");
    EXPECT_EQ(c.scale(), 1.0);

    Controller lossy;
    lossy.noteStreamStart();
    EXPECT_EQ(describe(lossy.update(delayed(900, 3), noBase)), "lowered(lost)");
    EXPECT_DOUBLE_EQ(lossy.scale(), 0.7);  // a cut in grace is never severe
    EXPECT_EQ(lossy.ceiling(), 1.0);
}

TEST(NetworkRateController, GraceEndsAfterTenReportsFromStartAndThreeFromLayoutChange) {
    Controller c;
    c.noteStreamStart();
    EXPECT_EQ(feed(c, delayed(300), 10), std::vector<std::string>(10, "-"));
    EXPECT_EQ(describe(c.update(delayed(300), noBase)), "lowered(delay)");

    Controller l;
    l.noteLayoutChange();
    EXPECT_EQ(feed(l, delayed(600), 3), std::vector<std::string>(3, "-"));
    EXPECT_EQ(describe(l.update(delayed(600), noBase)), "lowered(delay_severe)");
}

TEST(NetworkRateController, SevereCutsRespectTheIntervalAndTheFloor) {
    Controller c;
    EXPECT_EQ(feed(c, delayed(600), 3),
              (std::vector<std::string>{"lowered(delay_severe)", "-", "lowered(delay_severe)"}));
    EXPECT_DOUBLE_EQ(c.scale(), 0.25);
    EXPECT_DOUBLE_EQ(*c.ceiling(), 0.5);
    EXPECT_EQ(c.cutStreak(), 2);
}

TEST(NetworkRateController, ReportsStuckAtFloorOnceAfterFiveCongestedReportsThere) {
    Controller c;
    constexpr std::int64_t base = 40'000'000;
    EXPECT_EQ(feed(c, delayed(600), 6, base),
              (std::vector<std::string>{"lowered(delay_severe)", "-", "lowered(delay_severe)", "-",
                                        "lowered(delay_severe)", "-"}));
    EXPECT_DOUBLE_EQ(c.scale(), 0.125);
    // The report right after the last cut already found the floor: four more make five.
    EXPECT_EQ(feed(c, delayed(600), 5, base),
              (std::vector<std::string>{"-", "-", "-", "stuckAtFloor", "-"}));
    // A calm report ends the run; the count starts over.
    EXPECT_EQ(describe(c.update(calm(), base)), "-");
    EXPECT_EQ(feed(c, delayed(600, 5), 5, base),
              (std::vector<std::string>{"-", "-", "-", "-", "stuckAtFloor"}));
}

TEST(NetworkRateController, FloorFollowsTheBaseBitRate) {
    const Controller c;
    struct Case {
        std::optional<std::int64_t> base;
        double floor;
    };
    for (const Case& k : {Case{40'000'000, 0.125}, Case{10'000'000, 0.25}, Case{200'000'000, 0.05},
                          Case{std::nullopt, 0.25}, Case{0, 0.25}, Case{-5, 0.25}}) {
        EXPECT_DOUBLE_EQ(c.floorScale(k.base), k.floor) << (k.base ? *k.base : -1);
    }
}

TEST(NetworkRateController, CalmRunsRaiseAndTheRememberedCeilingMakesThemWaitLonger) {
    Controller c;
    c.update(delayed(250), noBase);  // 1.0 -> 0.7, ceiling 1.0
    EXPECT_EQ(feed(c, calm(), 3), (std::vector<std::string>{"-", "-", "raised"}));
    EXPECT_DOUBLE_EQ(c.scale(), 0.8);

    // Scale 0.4 with a ceiling of 0.5: the step would reach the ceiling, so ten calm reports.
    Controller d({.factor = 0.8});
    d.update(delayed(600), noBase);  // 1.0 -> 0.5
    d.update(delayed(600), noBase);  // interval
    d.update(delayed(250), noBase);  // 0.5 -> 0.4, ceiling 0.5
    EXPECT_DOUBLE_EQ(d.scale(), 0.4);
    EXPECT_DOUBLE_EQ(*d.ceiling(), 0.5);
    auto answers = feed(d, calm(), 10);
    EXPECT_EQ(answers.back(), "raised");
    answers.pop_back();
    EXPECT_EQ(answers, std::vector<std::string>(9, "-"));
    EXPECT_DOUBLE_EQ(d.scale(), 0.5);
    // Past the ceiling the longer wait holds on until the ceiling is forgotten.
    EXPECT_EQ(feed(d, calm(), 10).back(), "raised");
    EXPECT_DOUBLE_EQ(d.scale(), 0.6);
}

TEST(NetworkRateController, CeilingIsForgottenSixtyReportsAfterTheCut) {
    Controller c;
    c.update(delayed(250), noBase);                               // ceiling 1.0
    for (int i = 0; i < 60; ++i) c.update(delayed(150), noBase);  // neither calm nor congested
    EXPECT_TRUE(c.ceiling().has_value());
    c.update(delayed(150), noBase);
    EXPECT_FALSE(c.ceiling().has_value());
}

TEST(NetworkRateController, RaiseToFullScaleEndsTheCutStreak) {
    Controller c;
    c.update(delayed(250, 0), noBase);  // 0.7
    c.lowerTo(0.95);                    // higher: ignored
    EXPECT_DOUBLE_EQ(c.scale(), 0.7);
    for (int i = 0; i < 80; ++i) c.update(calm(), noBase);
    EXPECT_EQ(c.scale(), 1.0);
    EXPECT_EQ(c.cutStreak(), 0);
    EXPECT_FALSE(c.isReduced());
    EXPECT_EQ(feed(c, calm(), 5), std::vector<std::string>(5, "-"));
}

TEST(NetworkRateController, StillPictureRaisesIdleAfterTenQuietReports) {
    Controller c;
    c.update(delayed(250), noBase);
    auto answers = feed(c, still(), 10);
    EXPECT_EQ(answers.back(), "raised(idle)");
    answers.pop_back();
    EXPECT_EQ(answers, std::vector<std::string>(9, "-"));
    EXPECT_DOUBLE_EQ(c.scale(), 0.8);

    // A report without a p95 at all is just as unknown as one with too few frames.
    Controller d;
    d.update(delayed(250), noBase);
    const Report noDelay{
        .encodedToReceivedP95Ms = std::nullopt, .lostFrames = 0, .receivedFrames = 60};
    const Report noFrames{
        .encodedToReceivedP95Ms = 80.0, .lostFrames = 1, .receivedFrames = std::nullopt};
    for (int i = 0; i < 5; ++i) d.update(noDelay, noBase);
    for (int i = 0; i < 4; ++i) d.update(noFrames, noBase);
    EXPECT_EQ(describe(d.update(noDelay, noBase)), "raised(idle)");
}

TEST(NetworkRateController, MiddlingDelayKeepsTheCalmRunAndCongestionClearsIt) {
    Controller c;
    c.update(delayed(250), noBase);  // 0.7, sinceCut 0
    EXPECT_EQ(feed(c, calm(), 2), (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(describe(c.update(delayed(150), noBase)), "-");    // between calm and congested
    EXPECT_EQ(describe(c.update(delayed(80, 1), noBase)), "-");  // a lost frame: not calm
    EXPECT_EQ(describe(c.update(calm(), noBase)), "raised");     // the third calm report

    Controller d;
    d.update(delayed(250), noBase);
    d.update(calm(), noBase);
    d.update(calm(), noBase);  // calm run 2, sinceCut 2
    EXPECT_EQ(describe(d.update(delayed(250), noBase)), "lowered(delay)");
    EXPECT_EQ(feed(d, calm(), 3), (std::vector<std::string>{"-", "-", "raised"}));
}

TEST(NetworkRateController, HighDelayInGraceClearsTheRuns) {
    Controller c;
    c.update(delayed(250), noBase);
    c.update(calm(), noBase);
    c.update(calm(), noBase);
    c.noteLayoutChange();
    EXPECT_EQ(describe(c.update(delayed(900), noBase)), "-");
    EXPECT_EQ(feed(c, calm(), 3), (std::vector<std::string>{"-", "-", "raised"}));
}

TEST(NetworkRateController, NonPositiveCongestionThresholdTreatsUnknownDelayAsCongested) {
    Controller c({.congestedMs = 0.0});
    c.lowerTo(0.5);
    c.noteLayoutChange();
    // In grace an unknown delay neither cuts nor counts towards a raise.
    EXPECT_EQ(feed(c, still(), 3), std::vector<std::string>(3, "-"));
    EXPECT_EQ(describe(c.update(still(), noBase)), "lowered(delay)");
}

TEST(NetworkRateController, LowerToAndResetAndCarryScale) {
    Controller c;
    c.lowerTo(0.01);
    EXPECT_DOUBLE_EQ(c.scale(), 0.05);
    c.lowerTo(std::nan(""));
    c.lowerTo(-std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(c.scale(), 0.05);
    c.noteStreamStart();
    c.update(delayed(250, 4), noBase);
    c.reset();
    EXPECT_EQ(c, Controller{});

    struct Case {
        std::int64_t oldBase, newBase;
        double scale, expected;
    };
    for (const Case& k : {
             Case{10'000'000, 20'000'000, 0.6, 0.3},
             Case{10'000'000, 20'000'000, 1.0, 1.0},
             Case{10'000'000, 40'000'000, 0.3, 0.125},  // held at the new floor
             Case{10'000'000, 40'000'000, 0.1, 0.1},    // never raised to the floor
             Case{20'000'000, 10'000'000, 0.6, 0.6},    // the base shrank
             Case{0, 10'000'000, 0.6, 0.6},
         }) {
        EXPECT_DOUBLE_EQ(Controller::carryScale(k.oldBase, k.newBase, k.scale, 0.25), k.expected)
            << k.oldBase << " -> " << k.newBase << " at " << k.scale;
    }
}

// A recorded session replayed report by report: start grace, a congestion episode that cuts down
// to the floor and stays there, recovery with the ceiling's longer wait, a still picture that
// raises idle, and a layout change whose grace ignores a delay spike but not loss.
TEST(NetworkRateController, ReplaysARecordedSessionIntoTheExpectedChanges) {
    struct Row {
        const char* event;  // "start", "layout" or ""
        std::optional<double> p95;
        std::int64_t lost;
        std::optional<std::int64_t> received;
        const char* expected;
        double scaleAfter;
    };
    const std::vector<Row> trace = {
        {"start", 900, 0, 58, "-", 1.0},  // the decoder warms up: start grace
        {"", 310, 0, 60, "-", 1.0},
        {"", 85, 0, 60, "-", 1.0},
        {"", 70, 0, 60, "-", 1.0},
        {"", 66, 0, 60, "-", 1.0},
        {"", 72, 0, 60, "-", 1.0},
        {"", 64, 0, 59, "-", 1.0},
        {"", 68, 0, 60, "-", 1.0},
        {"", 71, 0, 60, "-", 1.0},
        {"", 90, 0, 60, "-", 1.0},
        {"", 240, 0, 60, "lowered(delay)", 0.7},  // the phone walks away from the access point
        {"", 640, 0, 57, "-", 0.7},
        {"", 660, 1, 52, "lowered(delay_severe)", 0.35},
        {"", 720, 3, 44, "-", 0.35},
        {"", 700, 4, 41, "lowered(delay_severe)", 0.175},
        {"", 420, 2, 50, "-", 0.175},
        {"", 410, 2, 51, "lowered(delay)", 0.125},  // 0.1225 held at the floor of 40 Mbit/s
        {"", 390, 0, 55, "-", 0.125},
        {"", 380, 3, 54, "-", 0.125},
        {"", std::nullopt, 6, 3, "-", 0.125},
        {"", 350, 0, 56, "-", 0.125},
        {"", 330, 0, 57, "stuckAtFloor", 0.125},
        {"", 320, 0, 58, "-", 0.125},
        {"", 95, 0, 60, "-", 0.125},  // back in range of the access point
        {"", 88, 0, 60, "-", 0.125},
        {"", 76, 0, 60, "-", 0.125},
        {"", 74, 0, 60, "-", 0.125},
        {"", 150, 0, 60, "-", 0.125},  // middling: keeps the calm run
        {"", 70, 0, 60, "-", 0.125},
        {"", 69, 0, 60, "-", 0.125},
        {"", 72, 0, 60, "-", 0.125},
        {"", 71, 0, 60, "-", 0.125},
        {"", 66, 0, 60, "-", 0.125},
        {"", 65, 0, 60, "raised", 0.225},  // ten calm reports: the ceiling 0.175 is within a step
        {"", std::nullopt, 0, 1, "-", 0.225},  // the picture stands still
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", 40, 0, 2, "-", 0.225},
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", std::nullopt, 0, 1, "-", 0.225},
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", std::nullopt, 0, 0, "-", 0.225},
        {"", std::nullopt, 0, 1, "raised(idle)", 0.325},
        {"layout", 880, 0, 30, "-", 0.325},  // a rotation: the new encoder's first frames are slow
        {"", 450, 1, 45, "-", 0.325},
        {"", 120, 3, 60, "lowered(lost)", 0.2275},  // loss cuts even in grace
        {"", 240, 0, 60, "-", 0.2275},              // out of grace, but within the cut interval
        {"", 260, 0, 60, "lowered(delay)", 0.15925},
    };

    Controller c;
    constexpr std::int64_t base = 40'000'000;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const Row& row = trace[i];
        if (std::string(row.event) == "start") c.noteStreamStart();
        if (std::string(row.event) == "layout") c.noteLayoutChange();
        const auto change = c.update({row.p95, row.lost, row.received}, base);
        EXPECT_EQ(describe(change), row.expected) << "report " << i + 1;
        EXPECT_NEAR(c.scale(), row.scaleAfter, 1e-12) << "report " << i + 1;
    }
}

}  // namespace
}  // namespace duvela
