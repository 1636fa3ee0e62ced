/*
 * Turns the per-stream maps of one second into log objects keyed by the stream number, and
 * computes per-second rates for the smoothness window. Maps the helpers change are taken by value,
 * so the caller's counters stay as they were.
 */
#include "DuvelaMacCore/Transport/SenderSecond.h"

#include "DuvelaCommon/Stats.h"

namespace duvela {

std::vector<std::pair<std::string, JSONValue>> SenderSecond::streamFieldPairs(
    const StreamCounts& counts) {
    std::vector<std::pair<std::string, JSONValue>> pairs;
    for (const auto& [stream, count] : counts) pairs.emplace_back(std::to_string(stream), count);
    return pairs;
}

JSONValue SenderSecond::streamFields(const StreamCounts& counts) {
    return JSONValue::object(streamFieldPairs(counts));
}

JSONValue SenderSecond::countsByStreamFields(std::int64_t primary, StreamCounts counts) {
    // A primary count of 0 adds no entry for stream 0.
    if (primary > 0) counts[0] = primary;
    return streamFields(counts);
}

JSONValue SenderSecond::p50ByStreamFields(const std::vector<double>& primary,
                                          StreamLatencies latencies) {
    if (!primary.empty()) latencies[0] = primary;
    std::vector<std::pair<std::string, JSONValue>> pairs;
    for (const auto& [stream, values] : latencies) {
        // A list without a summary gets no field at all, not a zero.
        if (auto summary = Stats::summary(values))
            pairs.emplace_back(std::to_string(stream), summary->p50);
    }
    return JSONValue::object(pairs);
}

std::optional<std::pair<double, double>> SmoothnessWindow::rates(std::int64_t a, std::int64_t b,
                                                                 double lengthMs) {
    // The negated form also rejects NaN. 30 counts in 1200 ms give 30 * 1000 / 1200 = 25 per
    // second.
    if (!(lengthMs >= rangeLowerMs && lengthMs <= rangeUpperMs)) return std::nullopt;
    return std::pair{static_cast<double>(a) * 1000.0 / lengthMs,
                     static_cast<double>(b) * 1000.0 / lengthMs};
}

}  // namespace duvela
