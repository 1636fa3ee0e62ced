// Summaries of samples for the per-second statistics and the support report: count, extremes,
// nearest-rank percentiles and mean; and a throughput conversion. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "DuvelaCommon/JSONValue.h"

namespace duvela {

struct SummaryStats {
    std::int64_t n = 0;
    double min = 0;
    double p50 = 0;
    double p95 = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;

    JSONValue jsonValue() const;
    friend bool operator==(const SummaryStats&, const SummaryStats&) = default;
};

namespace Stats {

// None for an empty sample, never a summary of zeros.
std::optional<SummaryStats> summary(std::span<const double> values);
// Nearest rank of an ascending list; p = 0 gives the smallest, p above 100 the largest.
std::optional<double> percentile(std::span<const double> sorted, double p);
// Megabits per second; 0 for a duration that is not positive.
double mbps(std::int64_t bytes, double seconds);

}  // namespace Stats

}  // namespace duvela
