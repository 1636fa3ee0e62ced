/*
 * Turns a series of receiver reports into cuts and raises of one scale. Each report first ages the
 * counters. If it shows congestion, it cuts the scale or, at the floor, counts towards a stuck
 * notice; otherwise it feeds the calm and quiet runs that earn a raise. A cut remembers the scale
 * it left as the ceiling, and a raise that would reach that ceiling has to wait for a longer run.
 * Time is counted in reports, so the grace periods and intervals hold only if `update` is called
 * once per report.
 */
#include "DuvelaMacCore/Rate/NetworkRateController.h"

#include <algorithm>
#include <cmath>

namespace duvela {

namespace {

// Slack for comparing scales built up by repeated adding and multiplying, whose sums are not exact
// in binary.
constexpr double epsilon = 0.000000001;

// Counters stay at the largest integer once there: that value means "unknown" for the counters
// that start there, and a very long stream must not wrap any other counter round.
void countUp(std::int64_t& counter) {
    if (counter < NetworkRateController::unknownCount) ++counter;
}

// With a base of 40,000,000 the quotient is 0.125, so a minimum of 0.25 drops to 0.125; with
// 10,000,000 it is 0.5 and 0.25 stays. An unknown or non-positive base keeps the minimum.
double floorFor(double minimumScale, std::optional<std::int64_t> baseBitRate) {
    if (!baseBitRate || *baseBitRate <= 0) return minimumScale;
    const double lowered = NetworkRateController::floorBitRate / static_cast<double>(*baseBitRate);
    return std::min(minimumScale, std::max(NetworkRateController::lowestScale, lowered));
}

}  // namespace

NetworkRateController::NetworkRateController(const Settings& settings) : settings_(settings) {
    // The tests use `>=`, so a loss threshold of 0 would make every report lossy.
    settings_.lostFrames = std::max<std::int64_t>(settings_.lostFrames, 1);
    settings_.minimumFrames = std::max<std::int64_t>(settings_.minimumFrames, 1);
    settings_.cutIntervalSeconds = std::max<std::int64_t>(settings_.cutIntervalSeconds, 1);
    settings_.raiseAfterSeconds = std::max<std::int64_t>(settings_.raiseAfterSeconds, 1);
}

NetworkRateController::Report NetworkRateController::Report::from(
    const ReceiverStatsMessage& stats) {
    return {.encodedToReceivedP95Ms = stats.encodedToReceivedP95Ms,
            .lostFrames = stats.lostFrames,
            .receivedFrames = stats.receivedFrames};
}

// Only the settings survive: the grace counters return to unknown, so no grace runs until a start
// or layout change is noted again.
void NetworkRateController::reset() {
    *this = NetworkRateController(settings_);
}

void NetworkRateController::lowerTo(double scale) {
    // Ignores NaN, infinities and values not below the current scale; the ceiling, the runs and
    // the cut timer stay as they are.
    if (std::isfinite(scale) && scale < scale_) scale_ = std::max(lowestScale, scale);
}

double NetworkRateController::floorScale(std::optional<std::int64_t> baseBitRate) const {
    return floorFor(settings_.minimumScale, baseBitRate);
}

double NetworkRateController::carryScale(std::int64_t oldBase, std::int64_t newBase, double scale,
                                         double minimumScale) {
    // A scale of 0.5 on a base of 20,000,000 becomes 0.25 on 40,000,000: both send 10,000,000.
    if (!(scale < 0.999999) || oldBase <= 0 || oldBase >= newBase) return scale;
    const double kept = scale * static_cast<double>(oldBase) / static_cast<double>(newBase);
    return std::min(scale, std::max(floorFor(minimumScale, newBase), kept));
}

void NetworkRateController::raise() {
    calmRun_ = 0;
    quietRun_ = 0;
    scale_ = std::min(scale_ + settings_.raiseStep, 1.0);
    // Repeated steps may end just short of 1, so a scale this close snaps to it and ends the
    // streak of cuts.
    if (scale_ >= 0.999999) {
        scale_ = 1.0;
        cutStreak_ = 0;
    }
}

std::optional<NetworkRateController::Change> NetworkRateController::update(
    const Report& report, std::optional<std::int64_t> baseBitRate) {
    countUp(sinceCut_);
    // Read before its counter moves, so ten reports (counts 0 to 9) fall into the start grace.
    const bool startGrace = sinceStart_ < startGraceReports;
    countUp(sinceStart_);
    const bool layoutGrace = sinceLayout_ < layoutGraceReports;
    countUp(sinceLayout_);
    const bool grace = startGrace || layoutGrace;

    if (ceiling_ && sinceCut_ > ceilingMemoryReports) ceiling_.reset();

    // Too few frames make a percentile meaningless: such a report says the picture stood still.
    const bool tooFewFrames = report.receivedFrames
                                  ? *report.receivedFrames < settings_.minimumFrames
                                  : settings_.minimumFrames > 0;
    // A report without a frame count also counts as too few, so its delay is ignored.
    const bool delayKnown = !tooFewFrames && report.encodedToReceivedP95Ms.has_value();
    const double delayMs = delayKnown ? *report.encodedToReceivedP95Ms : 0.0;

    // Loss counts even in grace; only the delay is excused there.
    const bool lossy = report.lostFrames >= settings_.lostFrames;
    const bool delayed = !grace && delayMs >= settings_.congestedMs;
    const double floor = floorScale(baseBitRate);

    if (lossy || delayed) {
        calmRun_ = 0;
        quietRun_ = 0;
        if (!(scale_ > floor + epsilon)) {
            countUp(floorRun_);
            // Equality gives the notice once, when the run reaches five; a report without
            // congestion starts the run over.
            if (floorRun_ == stuckAtFloorReports) return StuckAtFloor{};
            return std::nullopt;
        }
        if (sinceCut_ < settings_.cutIntervalSeconds) return std::nullopt;
        // With the defaults, a delay of 250 ms at scale 1.0 leaves a ceiling of 1.0 and a scale of
        // 0.7; 600 ms gives 0.5.
        ceiling_ = scale_;
        const bool severe = !grace && delayMs >= settings_.severeMs;
        scale_ = std::max(floor, scale_ * (severe ? settings_.severeFactor : settings_.factor));
        sinceCut_ = 0;
        countUp(cutStreak_);
        if (!delayed) return Lowered{"lost"};
        return Lowered{severe ? "delay_severe" : "delay"};
    }

    floorRun_ = 0;
    bool calm = false;
    if (!delayKnown) {
        // With such a threshold the 0.0 used for an unknown delay is itself congested and gets
        // here only in grace, so it must not count.
        if (settings_.congestedMs <= 0) {
            calmRun_ = 0;
            quietRun_ = 0;
            return std::nullopt;
        }
        countUp(quietRun_);
    } else {
        // A delay this high gets here only in grace: it must not count towards a raise either.
        if (delayMs >= settings_.congestedMs) {
            calmRun_ = 0;
            quietRun_ = 0;
            return std::nullopt;
        }
        countUp(quietRun_);
        // A delay between the calm and congested limits, or a single lost frame under the
        // defaults, leaves the calm run standing without extending it.
        calm = delayMs < settings_.calmMs && report.lostFrames == 0;
        if (calm) countUp(calmRun_);
    }

    if (scale_ >= 0.999999999) return std::nullopt;

    // The step back to the level that last had to be cut waits longer, so that a link that cannot
    // carry that rate does not swing between it and the cut below.
    const bool reachesCeiling = ceiling_ && scale_ + settings_.raiseStep >= *ceiling_ - epsilon;
    const std::int64_t needed = reachesCeiling ? ceilingRaiseRun : settings_.raiseAfterSeconds;

    if (calm && calmRun_ >= needed) {
        raise();
        return Raised{false};
    }
    if (delayKnown) return std::nullopt;
    if (quietRun_ >= std::max(needed, idleRaiseRun)) {
        raise();
        return Raised{true};
    }
    return std::nullopt;
}

}  // namespace duvela
