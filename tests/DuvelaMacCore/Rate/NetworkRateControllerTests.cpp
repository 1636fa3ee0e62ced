/*
 * Feeds receiver reports into a network rate controller and checks how it answers and which scale
 * it settles on. Small helpers build typical reports, feed them in and turn each answer into a
 * short string that can be compared in lists. The controller keeps its scale, grace period, calm
 * and congested runs and remembered ceiling between updates, so within a test the order and number
 * of reports is the input. Single rules are tested first; the last two tests then run whole
 * sequences, one from full scale down and back, the other from recorded JSON that passes through
 * the message decoder.
 */
#include "DuvelaMacCore/Rate/NetworkRateController.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace duvela {
namespace {

using Controller = NetworkRateController;
using Change = Controller::Change;
using Report = Controller::Report;

// Without a base bit rate the floor is the default minimum scale of 0.25; tests that need a lower
// floor pass a base of their own.
constexpr std::optional<std::int64_t> noBase = std::nullopt;

// Turns the optional variant into text so that a failed list comparison is readable. The last
// return takes whatever is neither Lowered nor Raised, so a further alternative in the variant
// would also print as stuckAtFloor.
std::string describe(const std::optional<Change>& change) {
    if (!change) return "-";
    if (const auto* lowered = std::get_if<Controller::Lowered>(&*change))
        return "lowered(" + lowered->reason + ")";
    if (const auto* raised = std::get_if<Controller::Raised>(&*change))
        return raised->idle ? "raised(idle)" : "raised";
    return "stuckAtFloor";
}

// 40 ms is below the calm threshold, nothing is lost, and 60 frames are enough for the delay to
// count.
Report calm() {
    return {.encodedToReceivedP95Ms = 40.0, .lostFrames = 0, .receivedFrames = 60};
}
// The p95 chooses the band under the default settings: 150 is neither calm nor congested, 250 is
// congested, 600 is severe. A loss can be added independently of it.
Report delayed(double p95, std::int64_t lost = 0) {
    return {.encodedToReceivedP95Ms = p95, .lostFrames = lost, .receivedFrames = 60};
}
// Two frames are too few to judge a delay, so this report is unknown rather than calm.
Report still() {
    return {.encodedToReceivedP95Ms = std::nullopt, .lostFrames = 0, .receivedFrames = 2};
}

// Feeds `count` copies of a report and returns what each answered.
std::vector<std::string> feed(Controller& c, const Report& r, int count,
                              std::optional<std::int64_t> base = noBase) {
    // The controller is taken by reference and keeps its state, so feeding 10 and then updating
    // once is the same as 11 reports in a row.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(describe(c.update(r, base)));
    return out;
}

TEST(NetworkRateController, ConstructionClampsCountsAndStartsAtFullScale) {
    // The four counts are given as 0, -3, 0 and -1, all of which must come out as 1.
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
    // Outside grace 900 ms would be a severe cut, so silence here can only come from the grace
    // period.
    EXPECT_EQ(describe(c.update(delayed(900), noBase)), "-");
    EXPECT_EQ(c.scale(), 1.0);

    Controller lossy;
    lossy.noteStreamStart();
    // Three lost frames cut at once, with the ordinary factor: 1.0 becomes 0.7, not the 0.5 that
    // 900 ms would otherwise bring. The ceiling remembers the scale from before the cut, 1.0.
    EXPECT_EQ(describe(lossy.update(delayed(900, 3), noBase)), "lowered(lost)");
    EXPECT_DOUBLE_EQ(lossy.scale(), 0.7);  // a cut in grace is never severe
    EXPECT_EQ(lossy.ceiling(), 1.0);
}

TEST(NetworkRateController, GraceEndsAfterTenReportsFromStartAndThreeFromLayoutChange) {
    Controller c;
    c.noteStreamStart();
    EXPECT_EQ(feed(c, delayed(300), 10), std::vector<std::string>(10, "-"));
    // The eleventh report is the first to count. 300 ms is congested but below severe, hence the
    // plain reason.
    EXPECT_EQ(describe(c.update(delayed(300), noBase)), "lowered(delay)");

    Controller l;
    l.noteLayoutChange();
    EXPECT_EQ(feed(l, delayed(600), 3), std::vector<std::string>(3, "-"));
    // Past grace there is no warm-up: the fourth report may cut straight away, and severely.
    EXPECT_EQ(describe(l.update(delayed(600), noBase)), "lowered(delay_severe)");
}

TEST(NetworkRateController, SevereCutsRespectTheIntervalAndTheFloor) {
    Controller c;
    // 1.0 is halved to 0.5, the second report falls within the cut interval, and the third halves
    // again to 0.25, the floor without a base. The ceiling is then 0.5, the scale before the
    // latest cut.
    EXPECT_EQ(feed(c, delayed(600), 3),
              (std::vector<std::string>{"lowered(delay_severe)", "-", "lowered(delay_severe)"}));
    EXPECT_DOUBLE_EQ(c.scale(), 0.25);
    EXPECT_DOUBLE_EQ(*c.ceiling(), 0.5);
    EXPECT_EQ(c.cutStreak(), 2);
}

TEST(NetworkRateController, ReportsStuckAtFloorOnceAfterFiveCongestedReportsThere) {
    Controller c;
    // This base lowers the floor to 0.125, which leaves room for three halvings: 0.5, 0.25, 0.125.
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
    // The scale is already at the floor when this run begins, so its first report counts and the
    // fifth answers, one later than in the run above.
    EXPECT_EQ(feed(c, delayed(600, 5), 5, base),
              (std::vector<std::string>{"-", "-", "-", "-", "stuckAtFloor"}));
}

TEST(NetworkRateController, FloorFollowsTheBaseBitRate) {
    const Controller c;
    struct Case {
        std::optional<std::int64_t> base;
        double floor;
    };
    // The positive bases fit 5,000,000 divided by the base, held between 0.05 and 0.25: 40,000,000
    // gives 0.125, 10,000,000 would give 0.5 and is held at 0.25, 200,000,000 would give 0.025 and
    // is held at 0.05. A missing, zero or negative base falls back to 0.25.
    for (const Case& k : {Case{40'000'000, 0.125}, Case{10'000'000, 0.25}, Case{200'000'000, 0.05},
                          Case{std::nullopt, 0.25}, Case{0, 0.25}, Case{-5, 0.25}}) {
        EXPECT_DOUBLE_EQ(c.floorScale(k.base), k.floor) << (k.base ? *k.base : -1);
    }
}

TEST(NetworkRateController, CalmRunsRaiseAndTheRememberedCeilingMakesThemWaitLonger) {
    Controller c;
    c.update(delayed(250), noBase);  // 1.0 -> 0.7, ceiling 1.0
    // One step from 0.7 ends at 0.8, short of the ceiling of 1.0, so the short wait of three
    // applies.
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
    // The last answer is taken off so that the nine before it can be checked as silent.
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
    // A delay between the thresholds neither cuts nor raises, so only the age of the cut changes.
    // The ceiling survives the 60th report and goes with the 61st.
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
    // More than enough: 0.8 after 3 reports, 0.9 after 6, and 1.0 after 16, as the last step
    // reaches the ceiling and waits ten.
    for (int i = 0; i < 80; ++i) c.update(calm(), noBase);
    EXPECT_EQ(c.scale(), 1.0);
    EXPECT_EQ(c.cutStreak(), 0);
    EXPECT_FALSE(c.isReduced());
    // At full scale there is nothing to raise, so calm reports get no answer.
    EXPECT_EQ(feed(c, calm(), 5), std::vector<std::string>(5, "-"));
}

TEST(NetworkRateController, StillPictureRaisesIdleAfterTenQuietReports) {
    Controller c;
    c.update(delayed(250), noBase);
    // A still picture proves little about the network, so it takes ten reports to get from 0.7 to
    // 0.8, where calm ones need three.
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
    // The 80 ms must be ignored because the frame count is missing, and the single lost frame must
    // not end the quiet run.
    const Report noFrames{
        .encodedToReceivedP95Ms = 80.0, .lostFrames = 1, .receivedFrames = std::nullopt};
    // Five, four and one make ten: both kinds of unknown report add to the same run.
    for (int i = 0; i < 5; ++i) d.update(noDelay, noBase);
    for (int i = 0; i < 4; ++i) d.update(noFrames, noBase);
    EXPECT_EQ(describe(d.update(noDelay, noBase)), "raised(idle)");
}

TEST(NetworkRateController, MiddlingDelayKeepsTheCalmRunAndCongestionClearsIt) {
    Controller c;
    c.update(delayed(250), noBase);  // 0.7, sinceCut 0
    // These two stay counted through the next two reports, which neither add to the run nor clear
    // it.
    EXPECT_EQ(feed(c, calm(), 2), (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(describe(c.update(delayed(150), noBase)), "-");    // between calm and congested
    EXPECT_EQ(describe(c.update(delayed(80, 1), noBase)), "-");  // a lost frame: not calm
    EXPECT_EQ(describe(c.update(calm(), noBase)), "raised");     // the third calm report

    Controller d;
    d.update(delayed(250), noBase);
    d.update(calm(), noBase);
    d.update(calm(), noBase);  // calm run 2, sinceCut 2
    EXPECT_EQ(describe(d.update(delayed(250), noBase)), "lowered(delay)");
    // Had the two calm reports from before the cut survived it, the first of these would already
    // raise.
    EXPECT_EQ(feed(d, calm(), 3), (std::vector<std::string>{"-", "-", "raised"}));
}

TEST(NetworkRateController, HighDelayInGraceClearsTheRuns) {
    Controller c;
    c.update(delayed(250), noBase);
    c.update(calm(), noBase);
    c.update(calm(), noBase);
    c.noteLayoutChange();
    // Grace holds back the cut but not the bookkeeping: the two calm reports before this one no
    // longer count.
    EXPECT_EQ(describe(c.update(delayed(900), noBase)), "-");
    // The first two of these still fall within the layout grace of three reports and count all the
    // same, otherwise the third could not raise.
    EXPECT_EQ(feed(c, calm(), 3), (std::vector<std::string>{"-", "-", "raised"}));
}

TEST(NetworkRateController, NonPositiveCongestionThresholdTreatsUnknownDelayAsCongested) {
    // With a threshold of 0 an unknown delay is no longer below it, so a still picture counts as
    // congestion instead of a quiet report.
    Controller c({.congestedMs = 0.0});
    // Leaves room both to cut and to raise, so silence during grace is not merely a scale stuck at
    // one end.
    c.lowerTo(0.5);
    c.noteLayoutChange();
    // In grace an unknown delay neither cuts nor counts towards a raise.
    EXPECT_EQ(feed(c, still(), 3), std::vector<std::string>(3, "-"));
    // The fourth report is the first after the layout grace. The reason is plain delay, since an
    // unknown figure does not pass for severe.
    EXPECT_EQ(describe(c.update(still(), noBase)), "lowered(delay)");
}

TEST(NetworkRateController, LowerToAndResetAndCarryScale) {
    Controller c;
    // An explicit request may go below the default minimum of 0.25, but not below 0.05.
    c.lowerTo(0.01);
    EXPECT_DOUBLE_EQ(c.scale(), 0.05);
    // Neither value may reach the scale: a NaN would stick in every later calculation, and minus
    // infinity must not count as a very low request.
    c.lowerTo(std::nan(""));
    c.lowerTo(-std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(c.scale(), 0.05);
    // A stream start and a lossy, congested report are applied first so that reset has more to
    // undo than the scale.
    c.noteStreamStart();
    c.update(delayed(250, 4), noBase);
    c.reset();
    EXPECT_EQ(c, Controller{});

    struct Case {
        std::int64_t oldBase, newBase;
        double scale, expected;
    };
    for (const Case& k : {
             // The carried scale keeps the resulting rate: 0.6 of 10,000,000 equals 0.3 of
             // 20,000,000. In the third case 0.3 would become 0.075 and is held at 0.125; in the
             // fourth that floor lies above the old 0.1, so 0.1 stays. Full scale stays full, and
             // a zero old base gives no ratio to apply.
             Case{10'000'000, 20'000'000, 0.6, 0.3},
             Case{10'000'000, 20'000'000, 1.0, 1.0},
             Case{10'000'000, 40'000'000, 0.3, 0.125},  // held at the new floor
             Case{10'000'000, 40'000'000, 0.1, 0.1},    // never raised to the floor
             Case{20'000'000, 10'000'000, 0.6, 0.6},    // the base shrank
             Case{0, 10'000'000, 0.6, 0.6},
         }) {
        // The call is made on the class, without a controller to read settings from, so the
        // minimum scale is passed in.
        EXPECT_DOUBLE_EQ(Controller::carryScale(k.oldBase, k.newBase, k.scale, 0.25), k.expected)
            << k.oldBase << " -> " << k.newBase << " at " << k.scale;
    }
}

// How long a stream that just started takes to be cut and to come back to full rate, report by
// report: the shortest way down is loss (delay counts only after the start grace), and the way back
// takes three calm reports a step, ten for a step back to the level last cut from.
TEST(NetworkRateController, RecoveryTakesThreeCalmReportsAStepAndTenBackToTheLevelLastCutFrom) {
    struct Segment {
        Report report;
        int count;
    };
    struct Case {
        const char* name;
        std::vector<Segment> program;
        std::vector<std::string> changes;  // "report: change scale", every report that answered
    };
    // The delay is a calm 40 ms, so only the two lost frames can explain a cut, and they work
    // during the start grace.
    const Report lossy{.encodedToReceivedP95Ms = 40.0, .lostFrames = 2, .receivedFrames = 60};
    // In the last case the cut at report 13 leaves a ceiling of 0.5. Steps to 0.35 and 0.45 wait
    // three reports, and each one from 0.55 on waits ten. Report 74 is the 61st after that cut:
    // the ceiling goes, the five calm reports since 69 already exceed three, and the raise comes
    // at once.
    const std::vector<Case> cases{
        {"one loss, then calm",
         {{lossy, 1}, {calm(), 16}},
         {"1: lowered(lost) 0.7", "4: raised 0.8", "7: raised 0.9", "17: raised 1"}},
        {"severe delay after the start grace, then calm",
         {{delayed(600), 11}, {calm(), 22}},
         {"11: lowered(delay_severe) 0.5", "14: raised 0.6", "17: raised 0.7", "20: raised 0.8",
          "23: raised 0.9", "33: raised 1"}},
        // Every step that ends at or above the level last cut from waits ten, until that level
        // is forgotten sixty reports after the cut (report 74).
        {"down to the floor, then calm",
         {{delayed(600), 13}, {calm(), 61}},
         {"11: lowered(delay_severe) 0.5", "13: lowered(delay_severe) 0.25", "16: raised 0.35",
          "19: raised 0.45", "29: raised 0.55", "39: raised 0.65", "49: raised 0.75",
          "59: raised 0.85", "69: raised 0.95", "74: raised 1"}},
    };
    for (const Case& k : cases) {
        Controller c;
        // Must come before the first report, or the severe cases would cut at report 1 instead of
        // 11.
        c.noteStreamStart();
        std::vector<std::string> changes;
        int index = 0;
        for (const Segment& segment : k.program) {
            for (int i = 0; i < segment.count; ++i) {
                // Counted across segments and raised before the update, so the first report is
                // number 1, as in the expected strings.
                ++index;
                const auto change = c.update(segment.report, noBase);
                // Silent reports leave no entry; the numbers show the waits between answers. The
                // scale is rounded to two decimals because repeated steps of 0.1 gather binary
                // rounding errors that would show up in the text.
                if (change)
                    changes.push_back(fmt::format("{}: {} {}", index, describe(change),
                                                  std::round(c.scale() * 100) / 100));
            }
        }
        EXPECT_EQ(changes, k.changes) << k.name;
        // Compared without rounding: the last step must end at exactly 1.0, not close to it.
        EXPECT_EQ(c.scale(), 1.0) << k.name;
    }
}

// A recorded session replayed report by report, each one a receiver statistics payload as the
// phone sent it once a second, followed by the expected answer and the scale after it: start
// grace, a congestion episode that cuts down to the floor and stays there, recovery with the
// ceiling's longer wait, a still picture that raises idle, and a layout change whose grace ignores
// a delay spike but not loss. The phone's end-to-end latency (latencyP95Ms, display time included)
// sits above the calm threshold throughout on purpose: only the network figure may drive the
// controller. Lines starting with # are notes.
constexpr std::string_view recordedSession = R"(
# the decoder warms up: ten reports of start grace
start {"decodedFrames":58,"lostFrames":0,"latencyP95Ms":938,"receivedFrames":58,"encodedToReceivedP95Ms":900} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":348,"receivedFrames":60,"encodedToReceivedP95Ms":310} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":123,"receivedFrames":60,"encodedToReceivedP95Ms":85} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":108,"receivedFrames":60,"encodedToReceivedP95Ms":70} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":104,"receivedFrames":60,"encodedToReceivedP95Ms":66} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":110,"receivedFrames":60,"encodedToReceivedP95Ms":72} -> - 1.0
{"decodedFrames":59,"lostFrames":0,"latencyP95Ms":102,"receivedFrames":59,"encodedToReceivedP95Ms":64} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":106,"receivedFrames":60,"encodedToReceivedP95Ms":68} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":109,"receivedFrames":60,"encodedToReceivedP95Ms":71} -> - 1.0
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":128,"receivedFrames":60,"encodedToReceivedP95Ms":90} -> - 1.0
# the phone walks away from the access point
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":278,"receivedFrames":60,"encodedToReceivedP95Ms":240} -> lowered(delay) 0.7
{"decodedFrames":57,"lostFrames":0,"latencyP95Ms":678,"receivedFrames":57,"encodedToReceivedP95Ms":640} -> - 0.7
{"decodedFrames":52,"lostFrames":1,"latencyP95Ms":698,"receivedFrames":52,"encodedToReceivedP95Ms":660} -> lowered(delay_severe) 0.35
{"decodedFrames":44,"lostFrames":3,"latencyP95Ms":758,"receivedFrames":44,"encodedToReceivedP95Ms":720} -> - 0.35
{"decodedFrames":41,"lostFrames":4,"latencyP95Ms":738,"receivedFrames":41,"encodedToReceivedP95Ms":700} -> lowered(delay_severe) 0.175
{"decodedFrames":50,"lostFrames":2,"latencyP95Ms":458,"receivedFrames":50,"encodedToReceivedP95Ms":420} -> - 0.175
# 0.1225 is held at the floor of a 40 Mbit/s base
{"decodedFrames":51,"lostFrames":2,"latencyP95Ms":448,"receivedFrames":51,"encodedToReceivedP95Ms":410} -> lowered(delay) 0.125
{"decodedFrames":55,"lostFrames":0,"latencyP95Ms":428,"receivedFrames":55,"encodedToReceivedP95Ms":390} -> - 0.125
{"decodedFrames":54,"lostFrames":3,"latencyP95Ms":418,"receivedFrames":54,"encodedToReceivedP95Ms":380} -> - 0.125
# too few frames for the delay, but the loss still counts as congestion
{"decodedFrames":3,"lostFrames":6,"latencyP95Ms":900,"receivedFrames":3} -> - 0.125
{"decodedFrames":56,"lostFrames":0,"latencyP95Ms":388,"receivedFrames":56,"encodedToReceivedP95Ms":350} -> - 0.125
{"decodedFrames":57,"lostFrames":0,"latencyP95Ms":368,"receivedFrames":57,"encodedToReceivedP95Ms":330} -> stuckAtFloor 0.125
{"decodedFrames":58,"lostFrames":0,"latencyP95Ms":358,"receivedFrames":58,"encodedToReceivedP95Ms":320} -> - 0.125
# back in range: ten calm reports are needed, as the ceiling 0.175 is within one step
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":133,"receivedFrames":60,"encodedToReceivedP95Ms":95} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":126,"receivedFrames":60,"encodedToReceivedP95Ms":88} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":114,"receivedFrames":60,"encodedToReceivedP95Ms":76} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":112,"receivedFrames":60,"encodedToReceivedP95Ms":74} -> - 0.125
# middling delay: the calm run neither grows nor ends
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":188,"receivedFrames":60,"encodedToReceivedP95Ms":150} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":108,"receivedFrames":60,"encodedToReceivedP95Ms":70} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":107,"receivedFrames":60,"encodedToReceivedP95Ms":69} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":110,"receivedFrames":60,"encodedToReceivedP95Ms":72} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":109,"receivedFrames":60,"encodedToReceivedP95Ms":71} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":104,"receivedFrames":60,"encodedToReceivedP95Ms":66} -> - 0.125
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":103,"receivedFrames":60,"encodedToReceivedP95Ms":65} -> raised 0.225
# the picture stands still: ten quiet reports raise idle
{"decodedFrames":1,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":1} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":2,"lostFrames":0,"latencyP95Ms":78,"receivedFrames":2,"encodedToReceivedP95Ms":40} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":1,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":1} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":0,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":0} -> - 0.225
{"decodedFrames":1,"lostFrames":0,"latencyP95Ms":900,"receivedFrames":1} -> raised(idle) 0.325
# a rotation swaps the encoder: three reports of layout grace
layout {"decodedFrames":30,"lostFrames":0,"latencyP95Ms":918,"receivedFrames":30,"encodedToReceivedP95Ms":880} -> - 0.325
{"decodedFrames":45,"lostFrames":1,"latencyP95Ms":488,"receivedFrames":45,"encodedToReceivedP95Ms":450} -> - 0.325
{"decodedFrames":60,"lostFrames":3,"latencyP95Ms":158,"receivedFrames":60,"encodedToReceivedP95Ms":120} -> lowered(lost) 0.2275
# out of grace, but within the cut interval
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":278,"receivedFrames":60,"encodedToReceivedP95Ms":240} -> - 0.2275
{"decodedFrames":60,"lostFrames":0,"latencyP95Ms":298,"receivedFrames":60,"encodedToReceivedP95Ms":260} -> lowered(delay) 0.15925
)";

TEST(NetworkRateController, ReplaysARecordedSessionIntoTheExpectedChanges) {
    Controller c;
    // Sets the floor at 0.125, on which the recorded cut from 0.175 and the stuck answer depend.
    constexpr std::int64_t base = 40'000'000;
    std::istringstream lines{std::string(recordedSession)};
    std::string line;
    int report = 0;
    while (std::getline(lines, line)) {
        // The raw string opens with a line break, so its first line is empty. Skipped lines do not
        // count as reports.
        if (line.empty() || line.starts_with('#')) continue;
        ++report;
        // The event is applied before the update because the report on the same line is already
        // the first one in grace.
        if (line.starts_with("start ")) c.noteStreamStart();
        if (line.starts_with("layout ")) c.noteLayoutChange();
        const auto open = line.find('{');
        const auto arrow = line.find(" -> ");
        // Stops the test on a malformed line, since the substr calls below need both positions.
        ASSERT_TRUE(open != std::string::npos && arrow != std::string::npos) << line;
        // The arrow with its two spaces is four characters long. None of the answers contains a
        // space, so reading word by word splits "raised(idle) 0.325" correctly.
        std::istringstream expected(line.substr(arrow + 4));
        std::string change;
        double scaleAfter = 0;
        expected >> change >> scaleAfter;

        // Cuts from the brace to the arrow, which drops the event word in front. Report 20 has no
        // encodedToReceivedP95Ms at all, yet its six lost frames must count, or the stuck answer
        // would not come at report 22.
        const auto stats =
            ReceiverStatsMessage::decodeJSON(json::Value::parse(line.substr(open, arrow - open)));
        EXPECT_EQ(describe(c.update(Report::from(stats), base)), change) << "report " << report;
        // Cuts and steps build up rounding errors, so the scale is compared within a tiny
        // tolerance.
        EXPECT_NEAR(c.scale(), scaleAfter, 1e-12) << "report " << report;
    }
    // Guards the loop itself: if lines were skipped by mistake, the checks above would simply not
    // run and the test would still pass.
    EXPECT_EQ(report, 49);
}

}  // namespace
}  // namespace duvela
