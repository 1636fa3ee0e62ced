/*
 * Checks how an output rate of 120 or 60 fps is chosen and kept steady, using hand-written
 * readings and clock values instead of real hardware. The policy functions are static and depend
 * on their arguments alone, while the congestion detector and the two holds carry state from one
 * update to the next, so the order of calls within a test matters. The detector turns encoder
 * timings into a busy verdict, the holds stretch busy and hot spells so that the rate does not
 * flap, and the policy combines their answers with display and power conditions. The last test
 * runs that whole chain second by second.
 */
#include "DuvelaMacCore/Rate/OutputRatePolicy.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Rate/EncoderBusyRateHold.h"
#include "DuvelaMacCore/Rate/EncoderCongestionDetector.h"
#include "DuvelaMacCore/Rate/ReceiverHeatHold.h"

namespace duvela {
namespace {
namespace output_rate_policy_tests {

using Reason = OutputRatePolicy::LimitReason;
using Decision = OutputRatePolicy::Decision;
using Inputs = OutputRatePolicy::Inputs;

// Baseline where nothing stands in the way of 120 fps, so a test changes just what it is about.
// The fallback of 60 Hz matters when the refresh is empty or unusable. Designated initialisers
// must follow the declaration order of the fields in Inputs.
Inputs favourable(std::optional<double> refresh = 120.0) {
    return {.receiverSupportsHighRate = true,
            .receiverAllowsHighRate = true,
            .receiverLowPower = false,
            .displayRefreshHz = refresh,
            .macLowPower = false,
            .fallbackRefreshHz = 60.0,
            .receiverHot = false,
            .encoderBusy = false,
            .macHot = false};
}

// Applies one change to a fresh favourable set, so cases cannot affect each other. The change runs
// after the refresh is filled in and could therefore override it.
template <class F>
Inputs with(F change, std::optional<double> refresh = 120.0) {
    Inputs in = favourable(refresh);
    change(in);
    return in;
}

// Rows that set two reasons at once pin down which one wins. Reordering the checks inside decide
// would keep many rates the same but report another reason, and these rows would catch it.
TEST(OutputRatePolicy, DecisionTakesTheFirstMatchingReason) {
    struct Case {
        const char* name;
        Inputs inputs;
        Decision expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Expected values read as rate, capture limit, reason. A missing phone feature or a phone
    // setting outranks the display, followed by Mac low power, Mac heat, phone low power, phone
    // heat and the busy encoder. The capture limit is separate from the reason: at 144 Hz nothing
    // holds the rate down, yet capture is capped at 120. An empty, zero or NaN refresh falls back
    // to the fallback value.
    const std::vector<Case> cases = {
        {"all favourable", favourable(), {120, std::nullopt, std::nullopt}},
        {"144 Hz display", favourable(144.0), {120, 120, std::nullopt}},
        {"119.5 Hz counts as 120", favourable(119.5), {120, std::nullopt, std::nullopt}},
        {"119.4 Hz", favourable(119.4), {60, 60, Reason::display}},
        {"no refresh, phone without the feature",
         with([](Inputs& i) { i.receiverSupportsHighRate = false; }, std::nullopt),
         {60, std::nullopt, Reason::receiverUnsupported}},
        {"no refresh, phone setting off",
         with([](Inputs& i) { i.receiverAllowsHighRate = false; }, std::nullopt),
         {60, std::nullopt, Reason::receiverSetting}},
        {"no refresh, fallback 60", favourable(std::nullopt), {60, std::nullopt, Reason::display}},
        {"no refresh, fallback 60.6",
         with([](Inputs& i) { i.fallbackRefreshHz = 60.6; }, std::nullopt),
         {60, 60, Reason::display}},
        {"refresh NaN", favourable(nan), {60, std::nullopt, Reason::display}},
        {"refresh 0 with the Mac hot",
         with([](Inputs& i) { i.macHot = true; }, 0.0),
         {60, std::nullopt, Reason::display}},
        {"phone without the feature",
         with([](Inputs& i) { i.receiverSupportsHighRate = false; }),
         {60, 60, Reason::receiverUnsupported}},
        {"phone setting beats a 60 Hz display",
         with([](Inputs& i) { i.receiverAllowsHighRate = false; }, 60.0),
         {60, std::nullopt, Reason::receiverSetting}},
        {"Mac low power on a 60 Hz display",
         with([](Inputs& i) { i.macLowPower = true; }, 60.0),
         {60, std::nullopt, Reason::display}},
        {"Mac low power",
         with([](Inputs& i) { i.macLowPower = true; }),
         {60, 60, Reason::macLowPower}},
        {"Mac low power and hot",
         with([](Inputs& i) { i.macLowPower = i.macHot = true; }),
         {60, 60, Reason::macLowPower}},
        {"Mac hot and phone low power",
         with([](Inputs& i) { i.macHot = i.receiverLowPower = true; }),
         {60, 60, Reason::macHot}},
        {"phone low power and hot",
         with([](Inputs& i) { i.receiverLowPower = i.receiverHot = true; }),
         {60, 60, Reason::receiverLowPower}},
        {"phone hot and encoder busy",
         with([](Inputs& i) { i.receiverHot = i.encoderBusy = true; }),
         {60, 60, Reason::receiverHot}},
        {"encoder busy", with([](Inputs& i) { i.encoderBusy = true; }), {60, 60, Reason::macBusy}},
    };
    for (const Case& c : cases) EXPECT_EQ(OutputRatePolicy::decide(c.inputs), c.expected) << c.name;
}

TEST(OutputRatePolicy, CaptureLimitChangesAndRefreshComparison) {
    // A cap is needed when the display runs more than half a hertz above the rate. At 60.5 Hz the
    // gap is exactly 0.5 and no cap is set; at 60.51 Hz it is.
    EXPECT_EQ(OutputRatePolicy::captureLimit(60, 120.0), 60);
    EXPECT_EQ(OutputRatePolicy::captureLimit(120, 120.0), std::nullopt);
    EXPECT_EQ(OutputRatePolicy::captureLimit(60, 60.5), std::nullopt);
    EXPECT_EQ(OutputRatePolicy::captureLimit(60, 60.51), 60);

    using Limit = std::optional<std::int64_t>;
    // The wanted limit comes first, the current one second. The result is an optional inside an
    // optional: outer empty means no change, while outer filled with an empty inner means the
    // limit is to be removed.
    EXPECT_EQ(OutputRatePolicy::limitChange(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(OutputRatePolicy::limitChange(60, 60), std::nullopt);
    EXPECT_EQ(OutputRatePolicy::limitChange(60, std::nullopt), std::optional<Limit>(60));
    EXPECT_EQ(OutputRatePolicy::limitChange(60, 120), std::optional<Limit>(60));
    // Lifting a limit is a change too, and must not read as "nothing to do".
    const auto lift = OutputRatePolicy::limitChange(std::nullopt, 60);
    ASSERT_TRUE(lift.has_value());
    EXPECT_FALSE(lift->has_value());

    // Gaining or losing a known refresh counts as a difference. Between two known values a gap of
    // 0.4 Hz is ignored, but 0.5 Hz already counts, unlike the capture limit above, where 0.5 is
    // still tolerated.
    EXPECT_FALSE(OutputRatePolicy::refreshDiffers(std::nullopt, std::nullopt));
    EXPECT_TRUE(OutputRatePolicy::refreshDiffers(60.0, std::nullopt));
    EXPECT_TRUE(OutputRatePolicy::refreshDiffers(std::nullopt, 60.0));
    EXPECT_FALSE(OutputRatePolicy::refreshDiffers(60.0, 60.4));
    EXPECT_TRUE(OutputRatePolicy::refreshDiffers(60.0, 59.5));

    // Several streams need a rate of 60 and both flags set; each of the other rows breaks one
    // condition and falls back to a single stream.
    EXPECT_EQ(OutputRatePolicy::streamCount(60, true, true, 3), 3);
    EXPECT_EQ(OutputRatePolicy::streamCount(120, true, true, 3), 1);
    EXPECT_EQ(OutputRatePolicy::streamCount(60, false, true, 3), 1);
    EXPECT_EQ(OutputRatePolicy::streamCount(60, true, false, 3), 1);
}

TEST(OutputRatePolicy, ReasonTextsRoundTripExactly) {
    // Walks the name table itself, so a reason added there is covered without touching this test.
    for (const auto& [reason, name] : json::EnumNames<Reason>::names) {
        EXPECT_EQ(OutputRatePolicy::text(reason), name);
        EXPECT_EQ(OutputRatePolicy::reasonFromText(name), reason);
    }
    // Matching is exact, and text that matches no name yields an empty result instead of some
    // default reason.
    EXPECT_EQ(OutputRatePolicy::reasonFromText("MacBusy"), std::nullopt);
    EXPECT_EQ(OutputRatePolicy::reasonFromText(""), std::nullopt);
}

TEST(ReceiverHeatHold, HoldsThirtySecondsAfterTheLastHotReading) {
    ReceiverHeatHold hold;
    struct Step {
        std::optional<std::string_view> thermal;
        double nowS;
        bool on;
    };
    // The hold lasts strictly less than thirty seconds: the hot reading at 100 still counts at
    // 129.9 and has lapsed at 130.0. A missing reading neither ends nor renews it.
    const std::vector<Step> series = {
        {"nominal", 90.0, false},    {"serious", 100.0, true},  {"fair", 110.0, true},
        {std::nullopt, 129.9, true}, {"nominal", 130.0, false},
    };
    for (const Step& s : series) EXPECT_EQ(hold.update(s.thermal, s.nowS), s.on) << s.nowS;
    // An expired hold forgets its hot time, leaving nothing behind for later updates.
    EXPECT_FALSE(hold.lastHotAtS.has_value());

    // A later hot reading renews the hold from its own time.
    EXPECT_TRUE(hold.update("critical", 200.0));
    // At 249 the first hot reading is 49 seconds old, but this one is only 29, so the hold stands
    // until 250.
    EXPECT_TRUE(hold.update("serious", 220.0));
    EXPECT_TRUE(hold.update("nominal", 249.0));
    EXPECT_FALSE(hold.update("nominal", 250.0));

    // Thermal names are case-sensitive, and unknown or missing ones count as not hot.
    EXPECT_FALSE(ReceiverHeatHold::isHot("Serious"));
    EXPECT_FALSE(ReceiverHeatHold::isHot("unknown"));
    EXPECT_FALSE(ReceiverHeatHold::isHot(std::nullopt));
}

// One second of encoder statistics as the engine's tick hands them over.
struct Second {
    // Empty when the second yielded no median. Rows usually give just this and the skipped count;
    // the defaults describe an active stream of constant size.
    std::optional<double> medianMs;
    std::int64_t skipped;
    bool active = true;
    std::optional<std::int64_t> pixels = 1920 * 1080;
};

using DetectorChange = std::optional<EncoderCongestionDetector::Change>;
// The detector's update reports a change on the second the verdict flips and is empty otherwise;
// the standing verdict is read through busy().
constexpr auto began = EncoderCongestionDetector::Change::began;
constexpr auto ended = EncoderCongestionDetector::Change::ended;

TEST(EncoderCongestionDetector, BeginsAfterThreeBusySecondsAndEndsAfterFiveCalmOnes) {
    EncoderCongestionDetector d;
    struct Row {
        Second second;
        DetectorChange expected;
    };
    // The first two rows skip enough frames but are not slow, so they do not count. Rows 3 to 5
    // are both slow and backed up, which makes three in a row and begins the verdict at row 5.
    // Rows 7 to 11 are the five calm seconds that end it.
    const std::vector<Row> series = {
        {{10, 6}, std::nullopt}, {{12, 6}, std::nullopt}, {{40, 6}, std::nullopt},
        {{40, 6}, std::nullopt}, {{40, 6}, began},        {{40, 6}, std::nullopt},
        {{11, 0}, std::nullopt}, {{11, 0}, std::nullopt}, {{11, 0}, std::nullopt},
        {{11, 0}, std::nullopt}, {{11, 0}, ended},
    };
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Second& s = series[i].second;
        EXPECT_EQ(d.update(s.medianMs, s.skipped, s.active, s.pixels, 60), series[i].expected)
            << "second " << i + 1;
    }
    // The 40 ms seconds did not raise the baseline; if they had, a lasting backlog would soon pass
    // as normal speed.
    EXPECT_EQ(d.baselineMs(), 10.0);
    EXPECT_FALSE(d.busy());
}

TEST(EncoderCongestionDetector, ASecondIsBusyOnlyWhenSlowAndBackedUp) {
    struct Case {
        const char* name;
        std::optional<double> median;
        std::int64_t skipped;
        std::int64_t rate;
        bool busy;
    };
    // The baseline is 10 ms, so slow means at least 30 ms (and at least 20 ms).
    const std::vector<Case> cases = {
        {"slow and backed up", 50, 5, 60, true},
        {"too few skipped at 60", 50, 4, 60, false},
        {"too few skipped at 120", 50, 9, 120, false},
        {"enough skipped at 120", 50, 10, 120, true},
        {"not slow against the baseline", 29, 20, 60, false},
        {"no median, backed up", std::nullopt, 5, 60, true},
        {"zero median, backed up", 0.0, 5, 60, true},
    };
    for (const Case& c : cases) {
        // With one second enough to begin, a single update shows how that second was judged. Each
        // case gets a new detector, primed with a calm 10 ms second to set the baseline.
        EncoderCongestionDetector d({.beginSeconds = 1});
        ASSERT_EQ(d.update(10, 0, true, std::nullopt, 60), std::nullopt);
        EXPECT_EQ(d.update(c.median, c.skipped, true, std::nullopt, c.rate) == began, c.busy)
            << c.name;
    }

    // Without a measured baseline the first slow median is its own baseline: never busy alone.
    EncoderCongestionDetector fresh({.beginSeconds = 1});
    EXPECT_EQ(fresh.update(50, 6, true, std::nullopt, 60), std::nullopt);

    EXPECT_EQ(EncoderCongestionDetector::skipThreshold(5, 60), 5);
    EXPECT_EQ(EncoderCongestionDetector::skipThreshold(5, 120), 10);
    EXPECT_EQ(EncoderCongestionDetector::skipThreshold(5, 30), 5);
    // The threshold grows with the rate but never drops below its base at 60 fps, and fractions
    // are cut off: 5 × 90 / 60 is 7.5, giving 7.
    EXPECT_EQ(EncoderCongestionDetector::skipThreshold(5, 90), 7);
}

TEST(EncoderCongestionDetector, MissingMediansAndInactiveSeconds) {
    EncoderCongestionDetector d;
    for (int i = 0; i < 2; ++i) d.update(10, 0, true, std::nullopt, 60);
    d.update(40, 6, true, std::nullopt, 60);
    d.update(40, 6, true, std::nullopt, 60);
    // No median and few skipped frames: nothing is learned, the busy run goes on.
    EXPECT_EQ(d.update(std::nullopt, 2, true, std::nullopt, 60), std::nullopt);
    // The two busy seconds before the gap still count, so this is the third. Without a median, the
    // skipped frames alone decide.
    EXPECT_EQ(d.update(std::nullopt, 6, true, std::nullopt, 60), began);
    // A stream that stops ends the verdict at once.
    EXPECT_EQ(d.update(40, 6, false, std::nullopt, 60), ended);
    EXPECT_EQ(d.update(40, 6, false, std::nullopt, 60), std::nullopt);
    // Stopping ends the verdict but keeps the learnt baseline; reset below clears that too.
    EXPECT_EQ(d.baselineMs(), 10.0);

    d.reset();
    EXPECT_EQ(d, EncoderCongestionDetector{});
}

TEST(EncoderCongestionDetector, ResizeCarriesTheBaselineWhileBusyAndForgetsItOtherwise) {
    constexpr std::int64_t small = 1000 * 1000;
    constexpr std::int64_t large = 2000 * 1000;
    EncoderCongestionDetector calm;
    calm.update(10, 0, true, small, 60);
    calm.update(20, 0, true, large, 60);
    EXPECT_EQ(calm.baselineMs(), 20.0);  // learnt anew at the new size
    EXPECT_EQ(calm.baselinePixels(), large);

    EncoderCongestionDetector busy({.beginSeconds = 1});
    busy.update(10, 0, true, small, 60);
    ASSERT_EQ(busy.update(40, 6, true, small, 60), began);
    // Twice the pixels: 40 ms is now only twice the carried 20 ms baseline, which is calm.
    busy.update(40, 6, true, large, 60);
    EXPECT_EQ(busy.baselineMs(), 20.0);

    // A pixel count of zero or less cannot give a ratio, so the baseline is returned unchanged.
    // Otherwise it scales with the pixels: 7 × 300 / 100 is 21.
    EXPECT_EQ(EncoderCongestionDetector::rescaleBaseline(0, 100, 7.0), 7.0);
    EXPECT_EQ(EncoderCongestionDetector::rescaleBaseline(100, -1, 7.0), 7.0);
    EXPECT_EQ(EncoderCongestionDetector::rescaleBaseline(100, 300, 7.0), 21.0);
}

TEST(EncoderBusyRateHold, ReleasesOnlyAfterThirtyCalmActiveSeconds) {
    EncoderBusyRateHold hold;
    // Calm seconds do nothing until a busy one starts the hold.
    EXPECT_FALSE(hold.update(false, 10, 10, true, 100));
    EXPECT_TRUE(hold.update(true, 40, 10, true, 100));
    EXPECT_EQ(hold.baselineMs, 10.0);

    for (int i = 0; i < 29; ++i) ASSERT_TRUE(hold.update(false, 14, 10, true, 100)) << i;
    // An inactive second neither counts nor clears; a second without a median keeps the count.
    EXPECT_TRUE(hold.update(false, std::nullopt, 10, false, 100));
    EXPECT_TRUE(hold.update(false, std::nullopt, 10, true, 100));
    EXPECT_EQ(hold.calmRun, 29);
    EXPECT_FALSE(hold.update(false, 15, 10, true, 100));  // 15 is exactly 1.5 × 10
    // Release drops the baseline and the count but keeps the pixel size.
    EXPECT_EQ(hold, (EncoderBusyRateHold{false, std::nullopt, 100, 0}));
}

TEST(EncoderBusyRateHold, BusyOrSlowSecondsAndResizesStartTheCountOver) {
    EncoderBusyRateHold hold;
    hold.update(true, 40, 10, true, 100);
    for (int i = 0; i < 20; ++i) hold.update(false, 12, 10, true, 100);
    hold.update(true, 40, 10, true, 100);
    EXPECT_EQ(hold.calmRun, 0);

    for (int i = 0; i < 20; ++i) hold.update(false, 12, 10, true, 100);
    // The calm bound is 1.5 × 10 = 15 ms, so 15.1 throws away the twenty seconds gathered so far.
    hold.update(false, 15.1, 10, true, 100);
    EXPECT_EQ(hold.calmRun, 0);

    for (int i = 0; i < 20; ++i) hold.update(false, 12, 10, true, 100);
    // A resize rescales the baseline and restarts the count: 25 ms at 200 is calm against 20 ms.
    EXPECT_TRUE(hold.update(false, 25, 10, true, 200));
    // The hold works with its own rescaled baseline, 10 × 200 / 100, even though the caller still
    // passes 10. The resized second itself counts as the first calm one.
    EXPECT_EQ(hold.baselineMs, 20.0);
    EXPECT_EQ(hold.calmRun, 1);

    // Without a baseline each median is measured against itself, so any median is calm.
    EncoderBusyRateHold bare;
    bare.update(true, std::nullopt, std::nullopt, true, std::nullopt);
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(bare.update(false, 100.0 + i, std::nullopt, true, {}));
    // If the first median of 100 had been adopted as baseline, 500 would exceed 150 and restart
    // the count.
    EXPECT_FALSE(bare.update(false, 500, std::nullopt, true, std::nullopt));
}

// The engine's one-second loop in virtual time: the detector feeds the busy hold, and the holds
// feed the policy. The rate drops one second after the encoder is seen busy and comes back only
// after the hold's thirty calm seconds, not when the detector's verdict ends; a hot phone then
// holds it down for thirty seconds after its one hot reading.
TEST(OutputRatePolicy, EncoderBacklogHoldsTheRateThroughATimeSeries) {
    EncoderCongestionDetector detector;
    EncoderBusyRateHold busyHold;
    ReceiverHeatHold phoneHeat;
    std::vector<std::int64_t> rates;
    std::vector<std::string> changes;

    const auto second = [&](double nowS, double medianMs, std::int64_t skipped,
                            std::optional<std::string_view> thermal) {
        // The detector sees the rate decided in the previous second, since that is what the
        // encoder was running at; 120 stands in for the first second.
        const std::int64_t rate = rates.empty() ? 120 : rates.back();
        if (const auto change = detector.update(medianMs, skipped, true, 1920 * 1080, rate))
            changes.push_back(std::to_string(static_cast<int>(nowS)) +
                              (*change == began ? ":began" : ":ended"));
        Inputs in = favourable();
        // The detector must be updated before this point, because the hold reads its current
        // verdict and baseline. Both holds must in turn be updated before decide.
        in.encoderBusy =
            busyHold.update(detector.busy(), medianMs, detector.baselineMs(), true, 1920 * 1080);
        in.receiverHot = phoneHeat.update(thermal, nowS);
        rates.push_back(OutputRatePolicy::decide(in).fps);
    };

    double now = 0;
    for (int i = 0; i < 5; ++i) second(now++, 6, 0, "nominal");  // 0..4: baseline 6 ms
    // At 120 fps the skip threshold is 10, so 12 is enough, and 30 ms clears both the 20 ms floor
    // and three times the 6 ms baseline.
    for (int i = 0; i < 3; ++i) second(now++, 30, 12, "fair");   // 5..7: backlog at 120
    for (int i = 0; i < 40; ++i) second(now++, 7, 0, "fair");    // 8..47: calm again
    second(now++, 7, 0, "serious");                              // 48: the phone heats up
    for (int i = 0; i < 40; ++i) second(now++, 7, 0, "fair");    // 49..88

    EXPECT_EQ(changes, (std::vector<std::string>{"7:began", "12:ended"}));
    const auto rateAt = [&](int s) { return rates.at(static_cast<std::size_t>(s)); };
    EXPECT_EQ(rateAt(6), 120);
    EXPECT_EQ(rateAt(7), 60);   // busy from second 7
    EXPECT_EQ(rateAt(12), 60);  // the detector is calm again, the hold is not
    // The hold counts its calm seconds only once the detector has let go at second 12.
    EXPECT_EQ(rateAt(40), 60);
    // Second 12 is the first calm second counted, so seconds 12 to 41 make thirty. Their 7 ms
    // stays under 1.5 × 6 = 9.
    EXPECT_EQ(rateAt(41), 120);
    EXPECT_EQ(rateAt(47), 120);
    EXPECT_EQ(rateAt(48), 60);  // phone hot
    EXPECT_EQ(rateAt(77), 60);
    EXPECT_EQ(rateAt(78), 120);  // thirty seconds after the last hot reading
}

}  // namespace output_rate_policy_tests
}  // namespace
}  // namespace duvela
