// The phone's report on its reception, decoding and display over its last reporting window
// (control message "receiverStats"). Only the two frame counts are required; decoding is strict.
// Units follow the names: Ms milliseconds, Pct percent, MB megabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct ReceiverStatsMessage {
    std::int64_t decodedFrames = 0;
    std::int64_t lostFrames = 0;
    std::optional<double> latencyP50Ms;
    std::optional<double> latencyP95Ms;
    std::optional<double> clockRttMinMs;
    std::optional<std::int64_t> uniqueFrames;
    std::optional<std::int64_t> nacksSent;
    std::optional<std::int64_t> recoveredByNack;
    std::optional<std::int64_t> nackDatagrams;
    std::optional<std::int64_t> nackSendErrors;
    std::optional<std::int64_t> keyframeRequests;
    std::optional<std::int64_t> decodeErrors;
    std::optional<double> maxDecodeIntervalMs;
    std::optional<double> clockOffsetMs;
    std::optional<std::int64_t> bytes;
    std::optional<std::int64_t> receivedFrames;
    std::optional<std::vector<double>> recoveryMs;
    std::optional<std::string> thermal;
    std::optional<double> windowMs;
    std::optional<std::int64_t> displayReplaced;
    std::optional<double> latencyFromCallbackP50Ms;
    std::optional<double> encodedToReceivedP95Ms;
    std::optional<std::int64_t> staleFragments;
    std::optional<std::int64_t> rejectedFragments;
    std::optional<std::int64_t> resyncs;
    std::optional<std::int64_t> coalescedFrames;
    std::optional<std::int64_t> streams;
    std::optional<std::int64_t> reorderedFrames;
    std::optional<std::int64_t> displayedFrames;
    std::optional<std::int64_t> displayDropped;
    std::optional<double> displayDelayMs;
    std::optional<double> cpuPct;
    std::optional<double> footprintMB;
    std::optional<double> batteryLevel;
    std::optional<bool> batteryCharging;
    std::optional<bool> lowPowerMode;
    std::optional<bool> smoothDisplay;
    std::optional<double> decodeP50Ms;
    std::optional<double> decodeP95Ms;
    std::optional<std::uint32_t> echo;

    static ReceiverStatsMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const ReceiverStatsMessage&) const = default;
};

// Two display figures derived from a statistics message.
namespace ReceiverDisplayCounts {

// Displayed minus dropped, at least 0; nothing without a displayed count or on overflow.
std::optional<std::int64_t> shownFrames(std::optional<std::int64_t> displayedFrames,
                                        std::optional<std::int64_t> displayDropped);

std::optional<double> delayPerShownFrameMs(std::optional<double> displayDelayMs,
                                           std::optional<std::int64_t> displayedFrames,
                                           std::optional<std::int64_t> displayDropped);

}  // namespace ReceiverDisplayCounts

}  // namespace duvela
