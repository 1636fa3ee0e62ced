// The sender pipeline's counters of one second, which the display share engine takes each second
// for its "send_second" record, and the helpers that turn per-stream maps into log objects.
// A plain value; every field is public.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaCommon/JSONValue.h"

namespace duvela {

struct SenderSecond {
    using StreamCounts = std::map<std::int64_t, std::int64_t>;
    using StreamLatencies = std::map<std::int64_t, std::vector<double>>;

    std::int64_t captured = 0;
    std::int64_t skippedBacklog = 0;
    std::int64_t encoded = 0;
    std::int64_t sentFrames = 0;
    std::int64_t sentBytes = 0;
    std::int64_t sentDatagrams = 0;
    std::int64_t keyframes = 0;
    std::int64_t droppableFrames = 0;
    std::int64_t noReceiver = 0;
    std::int64_t nacks = 0;
    std::int64_t retransmittedDatagrams = 0;
    std::int64_t nackTooOld = 0;
    std::int64_t nackDeduped = 0;
    std::int64_t paused = 0;
    std::int64_t encoderSwaps = 0;
    std::int64_t backlogReplaced = 0;
    std::int64_t backlogSentLater = 0;
    std::int64_t tailResends = 0;
    std::int64_t streams = 1;
    std::vector<double> extraEncodeMs;
    StreamLatencies extraEncodeMsByStream;
    StreamCounts streamErrors;
    std::int64_t extraRebuilds = 0;
    StreamCounts sentByStream;
    StreamCounts droppedByStream;
    std::int64_t droppedResends = 0;

    // Key: the stream in decimal; value: the count.
    static JSONValue streamFields(const StreamCounts& counts);
    static std::vector<std::pair<std::string, JSONValue>> streamFieldPairs(
        const StreamCounts& counts);
    // The map with stream 0 set to the primary's count when that is above 0.
    static JSONValue countsByStreamFields(std::int64_t primary, StreamCounts counts);
    // The median of each non-empty list, stream 0 being the primary's list when it has one.
    static JSONValue p50ByStreamFields(const std::vector<double>& primary,
                                       StreamLatencies latencies);

    friend bool operator==(const SenderSecond&, const SenderSecond&) = default;
};

// The window of the engine's capture-smoothness figures.
namespace SmoothnessWindow {
inline constexpr double rangeLowerMs = 500.0;
inline constexpr double rangeUpperMs = 1500.0;
inline constexpr double minimumMs = 500.0;
// Both counts per second when the window length lies in the range; nothing otherwise.
std::optional<std::pair<double, double>> rates(std::int64_t a, std::int64_t b, double lengthMs);
}  // namespace SmoothnessWindow

}  // namespace duvela
