/*
 * Checks how a phone's statistics and event messages become log records, controller input and live
 * state. Tests of statistics start from a message with two counts set, change the fields under
 * test and pass it through ReceiverReport. Records come out as ordered field lists: testing::keys
 * compares their order, while logFields gives a form looked up by key. Live state takes two steps,
 * liveValues to filter one message and apply to merge the result into EngineLive. The first test
 * also reads its records back from a run log, so their JSON types are checked too.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/ReceiverReport.h"
#include "RecordFormats.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using testing::RecordFormats::receiverReport;

// NaN is unequal even to itself, so no test can expect it with EXPECT_EQ. Where it goes in, the
// tests expect null, no value or an unchanged earlier value.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Every optional field stays unset, so a test that sets one field knows that a changed result
// comes from it.
ReceiverStatsMessage minimal() {
    ReceiverStatsMessage s;
    s.decodedFrames = 59;
    s.lostFrames = 1;
    return s;
}

TEST(ReceiverReport, AMessageWithOnlyTheRequiredCountsLogsNullForEverythingElse) {
    testing::TemporaryDirectory temp;
    auto logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);

    // The field list must match the format in names and order even when nearly all values are
    // absent: a missing value is logged as null, and its key is not left out.
    const auto fields = ReceiverReport::fields(minimal());
    EXPECT_EQ(testing::keys(fields), testing::keys(receiverReport));
    logger->log("receiver_report", logFields(fields));

    auto full = minimal();
    full.latencyP50Ms = 30.5;
    full.recoveryMs = std::vector<double>{1, 2};
    full.batteryCharging = true;
    full.thermal = "nominal";
    full.displayedFrames = 60;
    full.displayDropped = 2;
    full.displayDelayMs = 116;
    full.streams = 3;
    logger->log("receiver_report", logFields(ReceiverReport::fields(full)));

    const auto lines = testing::logLines(*logger, "receiver_report");
    // A fatal check, because lines[0] and lines[1] are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(testing::violations(line, receiverReport), std::vector<std::string>{}) << line;
    // The format has 41 fields and only decoded and lost are not nullable, which leaves 39 nulls.
    // A nullable field added to the record changes this number as well as the format.
    int nulls = 0;
    for (const auto& [key, value] : lines[0].items()) nulls += value.is_null();
    EXPECT_EQ(nulls, 39);
    // Displayed minus dropped: 60 - 2 = 58. The delay per frame divides by this result and not by
    // the 60 displayed, so 116 ms / 58 = 2.0 ms.
    EXPECT_EQ(lines[1].at("display_shown"), 58);
    EXPECT_DOUBLE_EQ(lines[1].at("display_delay_per_frame_ms").get<double>(), 2.0);
    EXPECT_EQ(lines[1].at("thermal"), "nominal");
}

TEST(ReceiverReport, DerivedDisplayFigures) {
    auto s = minimal();
    s.displayedFrames = 60;
    auto fields = logFields(ReceiverReport::fields(s));
    // With no drop count the displayed count stands as it is, as if nothing had been dropped. The
    // delay per frame stays null because the message carries no total delay.
    EXPECT_EQ(fields.at("display_shown"), JSONValue(60));
    EXPECT_TRUE(fields.at("display_delay_per_frame_ms").isNull());
    s.displayedFrames.reset();
    s.displayDropped = 2;
    fields = logFields(ReceiverReport::fields(s));
    // A drop count alone gives nothing to subtract from, so the result is null and not -2.
    EXPECT_TRUE(fields.at("display_shown").isNull());
}

// Bad values meet different ends. A required count below zero becomes 0, because its field cannot
// be null; an optional one becomes null; a battery level above 1 is clamped; long texts and lists
// are cut.
TEST(ReceiverReport, NumbersFromThePhoneAreRangeCheckedBeforeTheyAreLogged) {
    auto s = minimal();
    s.decodedFrames = -5;
    s.lostFrames = -1;
    s.nacksSent = -3;
    s.latencyP95Ms = inf;
    s.clockOffsetMs = -12.5;  // an offset may be negative
    s.cpuPct = nan;
    s.batteryLevel = 1.7;
    s.thermal = std::string(40, 'x');
    // Longer than the limit and with one NaN inside: 32 entries come out, as 39 usable ones still
    // exceed the limit.
    std::vector<double> recovery(40, 5.0);
    recovery[3] = nan;
    s.recoveryMs = recovery;
    const auto fields = logFields(ReceiverReport::fields(s));
    EXPECT_EQ(fields.at("decoded"), JSONValue(0));
    EXPECT_EQ(fields.at("lost"), JSONValue(0));
    EXPECT_TRUE(fields.at("nacks_sent").isNull());
    EXPECT_TRUE(fields.at("latency_p95_ms").isNull());
    EXPECT_EQ(fields.at("clock_offset_ms"), JSONValue(-12.5));
    EXPECT_TRUE(fields.at("cpu_pct").isNull());
    EXPECT_EQ(fields.at("battery_level"), JSONValue(1.0));
    EXPECT_EQ(*fields.at("thermal").asString(), LogText::clip(std::string(40, 'x'), 16));
    ASSERT_NE(fields.at("recovery_ms").asArray(), nullptr);
    EXPECT_EQ(fields.at("recovery_ms").asArray()->size(), 32u);
}

// Each row pairs raw message values with the report the rate controller should get. A negative or
// NaN duration becomes no value, while a huge one is cut to 60000 ms. A negative loss becomes 0,
// and a negative received count becomes no value.
TEST(ReceiverReport, ControllerReportTakesOnlyRealDurations) {
    struct Case {
        std::optional<double> e2r;
        std::int64_t lost;
        std::optional<std::int64_t> received;
        NetworkRateController::Report report;
    };
    const std::vector<Case> cases = {
        {250.0, 2, 60, {250.0, 2, 60}},
        {std::nullopt, 0, std::nullopt, {std::nullopt, 0, std::nullopt}},
        {-1.0, 0, 60, {std::nullopt, 0, 60}},
        {nan, 0, 60, {std::nullopt, 0, 60}},
        {1e9, 0, 60, {60000.0, 0, 60}},
        {100.0, -4, -1, {100.0, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto s = minimal();
        s.encodedToReceivedP95Ms = c.e2r;
        s.lostFrames = c.lost;
        s.receivedFrames = c.received;
        // The label -7 stands for an absent duration, so that row cannot be confused with the one
        // that holds -1.
        EXPECT_EQ(ReceiverReport::rateReport(s), c.report) << c.e2r.value_or(-7);
    }
}

// The latency measured from the callback wins whenever it is present. Values out of range are
// dropped here and not clamped as in rateReport: 70000 gives no value, while -60000 is still
// accepted.
TEST(ReceiverReport, LiveValuesFromAMessage) {
    auto s = minimal();
    s.latencyP50Ms = 40.0;
    s.latencyFromCallbackP50Ms = 45.0;
    EXPECT_EQ(ReceiverReport::liveValues(s).latencyP50Ms, 45.0);
    s.latencyFromCallbackP50Ms = 70000.0;  // present but unusable: no fallback to the other
    EXPECT_EQ(ReceiverReport::liveValues(s).latencyP50Ms, std::nullopt);
    s.latencyFromCallbackP50Ms.reset();
    EXPECT_EQ(ReceiverReport::liveValues(s).latencyP50Ms, 40.0);
    s.latencyP50Ms = -60000.0;
    EXPECT_EQ(ReceiverReport::liveValues(s).latencyP50Ms, -60000.0);
    s.latencyP50Ms = nan;
    EXPECT_EQ(ReceiverReport::liveValues(s).latencyP50Ms, std::nullopt);
    s.decodedFrames = 1'000'000;
    EXPECT_EQ(ReceiverReport::liveValues(s).decodedPerSec, std::nullopt);
}

TEST(ReceiverReport, ApplyingKeepsWhatTheMessageLacksAndReportsNoticeChanges) {
    EngineLive live;
    live.receiverBattery = 0.5;
    live.receiverCharging = false;
    live.receiverThermal.emplace("fair");

    // Only the required counts: the phone's battery and heat stay, nothing to announce.
    EXPECT_FALSE(ReceiverReport::apply(live, ReceiverReport::liveValues(minimal()), true));
    EXPECT_EQ(live.receiverDecodedPerSec, 59);
    EXPECT_EQ(live.latencyP50Ms, std::nullopt);
    EXPECT_EQ(live.receiverBattery, 0.5);
    EXPECT_EQ(live.receiverThermal, "fair");

    auto low = minimal();
    low.batteryLevel = 0.15;
    // From 0.5 to 0.15 the battery falls under the low limit of 0.2, so a notice appears.
    EXPECT_TRUE(ReceiverReport::apply(live, ReceiverReport::liveValues(low), true));
    auto hot = minimal();
    hot.thermal = "serious";
    hot.batteryLevel = nan;  // ignored
    // The change comes from the heat alone, since the NaN level leaves the stored 0.15 in place.
    EXPECT_TRUE(ReceiverReport::apply(live, ReceiverReport::liveValues(hot), true));
    EXPECT_EQ(live.receiverBattery, 0.15);
    auto charging = minimal();
    charging.batteryCharging = true;
    // Charging ends the low battery notice although the level is still 0.15, and that counts as a
    // change too.
    EXPECT_TRUE(ReceiverReport::apply(live, ReceiverReport::liveValues(charging), true));

    // Statistics that arrive after the phone left change nothing.
    const EngineLive before = live;
    auto late = minimal();
    late.decodedFrames = 3;
    late.batteryLevel = 0.05;
    EXPECT_FALSE(ReceiverReport::apply(live, ReceiverReport::liveValues(late), false));
    EXPECT_EQ(live, before);
}

TEST(ReceiverReport, EventAndFrameRecords) {
    ReceiverEventMessage event{std::string(100, 'n'), inf, std::string(2000, 'd')};
    const auto e = logFields(ReceiverReport::remoteEvent(event));
    EXPECT_EQ(*e.at("name").asString(), LogText::clip(std::string(100, 'n'), 64));
    EXPECT_TRUE(e.at("ms").isNull());
    EXPECT_EQ(*e.at("detail").asString(), LogText::clip(std::string(2000, 'd'), 1024));
    const auto bare = logFields(ReceiverReport::remoteEvent({"video_timeout", 5.0, std::nullopt}));
    EXPECT_TRUE(bare.at("detail").isNull());

    FrameReport frame;
    // Above the largest 32-bit signed value, 2147483647, so the record must hold it as a 64-bit
    // integer.
    frame.seq = 4'000'000'000u;
    frame.key = true;
    frame.decodedSenderNs = std::numeric_limits<std::uint64_t>::max();
    const auto f = ReceiverReport::remoteDecoded(frame);
    EXPECT_EQ(testing::keys(f),
              (std::vector<std::string>{"seq", "key", "latency_ms", "decoded_sender_ns"}));
    const auto fields = logFields(f);
    EXPECT_EQ(fields.at("seq"), JSONValue(4'000'000'000LL));
    // The log's integers are signed 64-bit. The largest unsigned value is held at their maximum; a
    // plain conversion would turn it into -1.
    EXPECT_EQ(fields.at("decoded_sender_ns"), JSONValue(std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(fields.at("latency_ms").isNull());
}

TEST(ReceiverReport, NetworkRateRecords) {
    const NetworkRateController::Report report{250.0, 3, std::nullopt};
    const auto rate = ReceiverReport::networkRate(0.7, "delay", report, 1);
    EXPECT_EQ(testing::keys(rate), (std::vector<std::string>{"scale", "reason", "e2r_p95_ms",
                                                             "lost", "received", "cut_streak"}));
    EXPECT_TRUE(logFields(rate).at("received").isNull());
    const auto floor = ReceiverReport::networkRateFloor(0.25, std::nullopt, report);
    // The floor record has its own shorter field list, without reason, received and cut_streak,
    // although it is built from the same report.
    EXPECT_EQ(testing::keys(floor),
              (std::vector<std::string>{"scale", "configured_bitrate", "e2r_p95_ms", "lost"}));
    EXPECT_TRUE(logFields(floor).at("configured_bitrate").isNull());
}

}  // namespace
}  // namespace duvela
