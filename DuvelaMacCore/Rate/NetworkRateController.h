// How far the video bit rate is turned down for the network. A plain value fed once per receiver
// report; it answers with a change of the network scale (the factor the sender pipeline multiplies
// into its encoders' bit rate) or with nothing. The display share engine owns one behind a lock and
// calls every operation under that lock; the controller itself has no clock and no threads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "DuvelaProtocol/ReceiverStatsMessage.h"

namespace duvela {

class NetworkRateController {
  public:
    // One receiver report, built from the phone's statistics of its last window.
    struct Report {
        std::optional<double> encodedToReceivedP95Ms;
        std::int64_t lostFrames = 0;
        std::optional<std::int64_t> receivedFrames;

        static Report from(const ReceiverStatsMessage& stats);
        bool operator==(const Report&) const = default;
    };

    struct Lowered {
        std::string reason;  // "delay", "delay_severe" or "lost"
        bool operator==(const Lowered&) const = default;
    };
    struct Raised {
        bool idle = false;  // the raise came from a still picture rather than from calm reports
        bool operator==(const Raised&) const = default;
    };
    struct StuckAtFloor {
        bool operator==(const StuckAtFloor&) const = default;
    };
    using Change = std::variant<Lowered, Raised, StuckAtFloor>;

    // Fixed at construction. The defaults are the values the engine runs with.
    struct Settings {
        double congestedMs = 200.0;
        double severeMs = 500.0;
        double calmMs = 100.0;
        std::int64_t lostFrames = 2;
        std::int64_t minimumFrames = 5;
        double factor = 0.7;
        double severeFactor = 0.5;
        double minimumScale = 0.25;
        std::int64_t cutIntervalSeconds = 2;  // counted in reports, one a second
        std::int64_t raiseAfterSeconds = 3;   // counted in reports, one a second
        double raiseStep = 0.1;

        bool operator==(const Settings&) const = default;
    };

    static constexpr std::int64_t unknownCount = std::numeric_limits<std::int64_t>::max();
    // Above this rate at the floor the floor is lowered: a low base rate must stay watchable, a
    // high one may be cut further before the picture suffers.
    static constexpr double floorBitRate = 5'000'000.0;
    static constexpr double lowestScale = 0.05;
    static constexpr std::int64_t startGraceReports = 10;
    static constexpr std::int64_t layoutGraceReports = 3;
    static constexpr std::int64_t ceilingRaiseRun = 10;
    static constexpr std::int64_t idleRaiseRun = 10;
    static constexpr std::int64_t ceilingMemoryReports = 60;
    static constexpr std::int64_t stuckAtFloorReports = 5;

    NetworkRateController() : NetworkRateController(Settings{}) {}
    explicit NetworkRateController(const Settings& settings);

    std::optional<Change> update(const Report& report, std::optional<std::int64_t> baseBitRate);
    void reset();
    void noteStreamStart() { sinceStart_ = 0; }
    void noteLayoutChange() { sinceLayout_ = 0; }
    void lowerTo(double scale);

    bool isReduced() const { return scale_ < 0.999999; }
    double floorScale(std::optional<std::int64_t> baseBitRate) const;

    // The scale that keeps the sent bit rate (scale × base) when the base grows, never below the
    // new base's floor and never above the current scale.
    static double carryScale(std::int64_t oldBase, std::int64_t newBase, double scale,
                             double minimumScale);

    const Settings& settings() const { return settings_; }
    double scale() const { return scale_; }
    std::optional<double> ceiling() const { return ceiling_; }
    double factor() const { return settings_.factor; }
    double severeFactor() const { return settings_.severeFactor; }
    double minimumScale() const { return settings_.minimumScale; }
    std::int64_t cutStreak() const { return cutStreak_; }

    bool operator==(const NetworkRateController&) const = default;

  private:
    Settings settings_;
    double scale_ = 1.0;
    std::int64_t cutStreak_ = 0;
    std::optional<double> ceiling_;
    std::int64_t sinceCut_ = unknownCount;
    std::int64_t calmRun_ = 0;
    std::int64_t quietRun_ = 0;
    std::int64_t sinceStart_ = unknownCount;
    std::int64_t sinceLayout_ = unknownCount;
    std::int64_t floorRun_ = 0;

    void raise();
};

}  // namespace duvela
