// What the engine makes of the phone's statistics and events: the "receiver_report" record (its
// field list is a format the support report reads), the report the network rate controller is fed,
// the values carried into the live state, and the records of the phone's events and frame
// reports. Everything the phone sends is outside input: numbers are range-checked and texts
// clipped before they reach the log or the live state. Pure functions; the statistics handler
// runs them on the server's queue, the live update on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/RecordFields.h"
#include "DuvelaMacCore/Rate/NetworkRateController.h"
#include "DuvelaProtocol/FrameReport.h"
#include "DuvelaProtocol/ReceiverEventMessage.h"
#include "DuvelaProtocol/ReceiverStatsMessage.h"

namespace duvela {

namespace ReceiverReport {

// The largest latency shown, in milliseconds either way.
inline constexpr double maximumLatencyMs = 60000.0;
// The most frames a phone can report decoding in one window and still be shown.
inline constexpr std::int64_t maximumDecodedFrames = 100000;
inline constexpr std::size_t maximumRecoveryValues = 32;

// The statistics with every number checked: counts below 0 and doubles that are not finite are
// dropped (the two required counts become 0), the battery level is limited to 0...1, the thermal
// text is clipped and the recovery times cut to their first 32 finite values.
ReceiverStatsMessage checked(const ReceiverStatsMessage& stats);

// "receiver_report": the 41 fields of a checked message, null for every absent value.
RecordFields fields(const ReceiverStatsMessage& stats);

// What the controller is fed: the delay only when it is a real duration (limited to the largest
// latency), the lost count never below 0.
NetworkRateController::Report rateReport(const ReceiverStatsMessage& stats);

// The values the live state takes from one message.
struct LiveValues {
    std::optional<std::int64_t> decodedPerSec;  // absent when out of range
    std::optional<double> latencyP50Ms;         // absent when none is usable
    std::optional<double> battery;              // absent: keep the previous level
    std::optional<bool> charging;               // absent: keep
    std::optional<std::string> thermal;         // absent: keep
    friend bool operator==(const LiveValues&, const LiveValues&) = default;
};
LiveValues liveValues(const ReceiverStatsMessage& stats);

// Applies the values while a phone is present (statistics that arrive after it left change
// nothing); returns whether the battery or heat notice changed, which publishes.
bool apply(EngineLive& live, const LiveValues& values, bool receiverPresent);

// "network_rate" after the controller lowered (`reason` "lost", "delay", "delay_severe") or raised
// ("idle" or "calm") the scale.
RecordFields networkRate(double scale, const std::string& reason,
                         const NetworkRateController::Report& report, std::int64_t cutStreak);
RecordFields networkRateFloor(double scale, std::optional<std::int64_t> configuredBitRate,
                              const NetworkRateController::Report& report);

RecordFields remoteEvent(const ReceiverEventMessage& event);
RecordFields remoteDecoded(const FrameReport& report);

}  // namespace ReceiverReport

}  // namespace duvela
