/*
 * Checks the work done for each second of a session: building the send_second and linger_second
 * log records, deciding encoder, blank-picture and refresh-rate steps, and counting smoothness.
 * Record tests write through a real logger and read the lines back, so the logged form is compared
 * with the expected formats. TickRules calls get the previous state as arguments, whereas
 * SmoothnessTracker holds its own, so the order of calls in its tests matters.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"
#include "DuvelaMacCore/Engine/SecondRecords.h"
#include "DuvelaMacCore/Engine/SmoothnessTracker.h"
#include "DuvelaMacCore/Engine/TickRules.h"
#include "RecordFormats.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using testing::RecordFormats::lingerSecond;
using testing::RecordFormats::sendSecond;

class PerSecondRecords : public ::testing::Test {
  protected:
    // Declared before logger, because the logger's initialiser reads temp.path().
    testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger =
        *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
};

// The figures agree with one another: 58 complete, 4 idle and 2 blank make 64 callbacks, and 57
// emitted plus 1 paced make the 58 complete. Change them together.
CaptureWindow busyWindow() {
    CaptureWindow w;
    w.callbacks = 64;
    w.byStatus = {{"complete", 58}, {"idle", 4}, {"blank", 2}};
    w.emitted = 57;
    w.paced = 1;
    w.heldMs = {1.0, 2.0, 3.0};
    w.noDisplayTime = 1;
    return w;
}

SecondRecords::SenderFigures busySender() {
    SecondRecords::SenderFigures s;
    s.captured = 58;
    s.sentFrames = 57;
    s.sentBytes = 2'500'000;
    s.streams = 3;
    s.extraEncodeMs = {9.0, 11.0};
    s.sentByStream = {{"0", 57}, {"1", 20}};
    s.streamErrors = {{"0", 1}};
    return s;
}

TEST_F(PerSecondRecords, EverySendSecondFieldIsWrittenEvenWithoutStatistics) {
    // Empty figures must still yield the full set of keys, so the record keeps one shape whether
    // or not anything was measured.
    const auto fields = SecondRecords::sendSecond({}, {}, {}, 1000.0, 0.0, {});
    EXPECT_EQ(testing::keys(fields), testing::keys(sendSecond));
    logger->log("send_second", logFields(fields));

    SecondRecords::MachineFigures machine;
    machine.footprintMB = 210.5;
    machine.thermalState = 2;
    machine.gpuPct = 17;
    machine.battery = JSONValue::object({{"ma", -900}, {"mv", 11800}, {"pct", 64}});
    machine.cpuPct = 37.5;
    logger->log("send_second", logFields(SecondRecords::sendSecond(
                                   busyWindow(), busySender(), {4.0, 6.0}, 1000.0, 60.0, machine)));

    const auto lines = testing::logLines(*logger, "send_second");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(testing::violations(line, sendSecond), std::vector<std::string>{}) << line;

    const auto& empty = lines[0];
    // Figures without samples are null rather than 0, which would read as a real measurement; the
    // thermal state becomes the word unknown instead.
    for (const char* key :
         {"encode_ms", "encode_ms_all", "held_ms", "footprint_mb", "gpu_pct", "battery", "cpu_pct"})
        EXPECT_TRUE(empty.at(key).is_null()) << key;
    EXPECT_EQ(empty.at("thermal_state"), "unknown");

    const auto& busy = lines[1];
    EXPECT_EQ(busy.at("complete"), 58);
    EXPECT_EQ(busy.at("status").at("blank"), 2);
    // 2,500,000 bytes are 20,000,000 bits, sent over 1000 ms.
    EXPECT_DOUBLE_EQ(busy.at("mbps").get<double>(), 20.0);
    EXPECT_EQ(busy.at("encode_ms").at("n"), 2);
    // The 2 encode times passed directly and the 2 in extraEncodeMs make 4.
    EXPECT_EQ(busy.at("encode_ms_all").at("n"), 4);
    EXPECT_EQ(busy.at("thermal_state"), "serious");
    EXPECT_EQ(busy.at("sent_by_stream").at("1"), 20);
    EXPECT_EQ(busy.at("battery").at("pct"), 64);
}

TEST_F(PerSecondRecords, EveryLingerSecondFieldIsWritten) {
    const auto fields = SecondRecords::lingerSecond(busyWindow(), 60.0, true, 998.0, {});
    EXPECT_EQ(testing::keys(fields), testing::keys(lingerSecond));
    logger->log("linger_second", logFields(fields));
    const auto lines = testing::logLines(*logger, "linger_second");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testing::violations(lines[0], lingerSecond), std::vector<std::string>{});
    EXPECT_EQ(lines[0].at("paused"), true);
    EXPECT_EQ(lines[0].at("complete"), 58);
}

TEST(SecondRecords, RatesAndCounts) {
    // 125,000 bytes are 1,000,000 bits, so 1 Mbit/s over a second. In the next check 125 bytes
    // over 0.2 ms would come to 5, but the span is raised to 1 ms and gives 1.
    EXPECT_DOUBLE_EQ(SecondRecords::mbps(125'000, 1000.0), 1.0);
    // A tick less than a millisecond after the previous one counts over a millisecond.
    EXPECT_DOUBLE_EQ(SecondRecords::mbps(125, 0.2), 1.0);
    EXPECT_DOUBLE_EQ(SecondRecords::mbps(0, 0.0), 0.0);
    const auto w = busyWindow();
    EXPECT_EQ(SecondRecords::completeFrames(w), 58);
    EXPECT_EQ(SecondRecords::blankishFrames(w), 2);
    EXPECT_EQ(SecondRecords::completeFrames({}), 0);
    EXPECT_EQ(SystemInfo::thermalStateName(0), "nominal");
    EXPECT_EQ(SystemInfo::thermalStateName(3), "critical");
    EXPECT_EQ(SystemInfo::thermalStateName(7), "unknown");
}

TEST(TickRules, EncoderAvailability) {
    // The result is the new state, or empty when the present one still fits: 3 turns it on and 2
    // turns it off. An answer of false therefore means a change to unavailable, not the absence of
    // a change.
    EXPECT_EQ(TickRules::encoderAvailabilityChange(3, false), true);
    EXPECT_EQ(TickRules::encoderAvailabilityChange(4, true), std::nullopt);
    EXPECT_EQ(TickRules::encoderAvailabilityChange(2, true), false);
    EXPECT_EQ(TickRules::encoderAvailabilityChange(0, false), std::nullopt);
    // Each argument can call for a keepalive by itself: a zero first, a true second, or a third of
    // 3, where 2 is not yet enough.
    EXPECT_TRUE(TickRules::needsKeepalive(0, false, 0));
    EXPECT_TRUE(TickRules::needsKeepalive(60, true, 0));
    EXPECT_TRUE(TickRules::needsKeepalive(60, false, 3));
    EXPECT_FALSE(TickRules::needsKeepalive(60, false, 2));
}

TEST(TickRules, BlankCaptureCountsTwoSecondsAndReconfigurationNeitherCountsNorResets) {
    struct Second {
        std::int64_t complete, blankish;
        bool reconfiguring;
        TickRules::BlankStep step;
    };
    // The count goes to 1, stays there through the reconfiguring second, then reaches 2, where the
    // pause is asked for, and 3, where it is asked for again. A second with complete frames
    // returns it to 0 and lifts the pause; a second with no frames of either sort adds nothing.
    const std::vector<Second> seconds = {
        {0, 5, false, {1, false, false}}, {0, 5, true, {1, false, false}},
        {0, 5, false, {2, true, false}},  {0, 3, false, {3, true, false}},
        {4, 0, false, {0, false, true}},  {0, 0, false, {0, false, false}},
    };
    std::int64_t blank = 0;
    bool paused = false;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        const auto& s = seconds[i];
        const auto step =
            TickRules::blankCapture(s.complete, s.blankish, s.reconfiguring, blank, paused);
        EXPECT_EQ(step, s.step) << "second " << i;
        // Count and pause are carried into the next call, so a row depends on the rows before it.
        blank = step.blankSeconds;
        if (step.addCaptureBlank) paused = true;
        if (step.removeCaptureBlank) paused = false;
    }
}

TEST(TickRules, RefreshMismatchIsLoggedOncePerRate) {
    EXPECT_EQ(TickRules::refreshCheck(59.8, 60.0, std::nullopt),
              (TickRules::RefreshCheck{std::nullopt, false}));
    // The mismatching rate is returned to be passed in next time: 60 against 120 is logged once,
    // 75 is a new rate and logged again, and 119.9 counts as a match and clears the memory.
    auto first = TickRules::refreshCheck(60.0, 120.0, std::nullopt);
    EXPECT_EQ(first, (TickRules::RefreshCheck{60.0, true}));
    EXPECT_EQ(TickRules::refreshCheck(60.0, 120.0, first.lastMismatch),
              (TickRules::RefreshCheck{60.0, false}));
    EXPECT_EQ(TickRules::refreshCheck(75.0, 120.0, 60.0), (TickRules::RefreshCheck{75.0, true}));
    EXPECT_EQ(TickRules::refreshCheck(119.9, 120.0, 75.0),
              (TickRules::RefreshCheck{std::nullopt, false}));
}

TEST(SmoothnessTracker, CountsUnderrunsOncePerRunAndOddWindowsApart) {
    SmoothnessTracker tracker;
    // Not sending: nothing counts.
    EXPECT_FALSE(tracker.noteSmoothness(60, 60, false, 120.0, 1000.0));
    EXPECT_FALSE(tracker.lastSummary().has_value());

    std::vector<bool> logged;
    // The fifth low second in a row returns true and counts one underrun; the sixth belongs to the
    // same run.
    for (int i = 0; i < 6; ++i)
        logged.push_back(tracker.noteSmoothness(90, 95, true, 120.0, 1000.0));
    EXPECT_EQ(logged, (std::vector<bool>{false, false, false, false, true, false}));
    EXPECT_FALSE(
        tracker.noteSmoothness(120, 120, true, 120.0, 1000.0));  // a good second ends the run
    for (int i = 0; i < 4; ++i) tracker.noteSmoothness(90, 95, true, 120.0, 1000.0);
    EXPECT_TRUE(tracker.noteSmoothness(90, 95, true, 120.0, 1000.0));

    // Windows of 1600 and 499 ms are too far from a second: they are counted as odd but add no
    // sample.
    EXPECT_FALSE(tracker.noteSmoothness(90, 95, true, 120.0, 1600.0));
    EXPECT_FALSE(tracker.noteSmoothness(90, 95, true, 120.0, 499.0));
    // The summary stands as of the last accepted second.
    EXPECT_EQ(tracker.lastSummary()->oddWindows, 0);
    EXPECT_FALSE(tracker.noteSmoothness(90, 120, true, 120.0, 1000.0));
    const auto summary = *tracker.lastSummary();
    // 6 low seconds, 1 good one, 4 and 1 low ones and the last call make 13. Twelve of them
    // emitted 90 and one 120, so median and minimum are both 90.
    EXPECT_EQ(summary.seconds, 13);
    EXPECT_EQ(summary.underruns, 2);
    EXPECT_EQ(summary.oddWindows, 2);
    EXPECT_EQ(summary.emittedP50, 90.0);
    EXPECT_EQ(summary.emittedMin, 90.0);
    EXPECT_EQ(summary.refreshHz, 120.0);

    // At 60 Hz a low callback rate is no underrun.
    SmoothnessTracker slow;
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(slow.noteSmoothness(30, 30, true, 60.0, 1000.0));
    EXPECT_EQ(slow.lastSummary()->underruns, 0);

    tracker.reset();
    EXPECT_EQ(tracker.samples(), 0u);
    EXPECT_EQ(tracker.lastSummary()->seconds, 13);  // kept until the new session's first second
    // A refresh rate of 0 is reported as no rate.
    tracker.noteSmoothness(60, 60, true, 0.0, 1000.0);
    EXPECT_EQ(tracker.lastSummary()->seconds, 1);
    EXPECT_EQ(tracker.lastSummary()->refreshHz, std::nullopt);
}

TEST(SmoothnessTracker, KeepsAtMostTwoHoursOfSeconds) {
    SmoothnessTracker tracker;
    // The first 10 seconds emit 1 and the rest 60, so a minimum of 60 shows that those 10 are
    // gone.
    for (std::size_t i = 0; i < SmoothnessTracker::maxSeconds + 10; ++i)
        tracker.noteSmoothness(static_cast<std::int64_t>(i < 10 ? 1 : 60), 60, true, 60.0, 1000.0);
    EXPECT_EQ(tracker.samples(), SmoothnessTracker::maxSeconds);
    EXPECT_EQ(tracker.lastSummary()->emittedMin, 60.0);  // the oldest seconds went first
}

}  // namespace
}  // namespace duvela
