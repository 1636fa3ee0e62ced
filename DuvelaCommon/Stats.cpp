/*
 * Condenses samples into count, extremes, percentiles and mean, and converts byte counts to
 * megabits per second. summary() sorts a copy of its input, because percentile() relies on
 * ascending order.
 */
#include "DuvelaCommon/Stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace duvela {

JSONValue SummaryStats::jsonValue() const {
    return JSONValue::object({{"n", n},
                              {"min", min},
                              {"p50", p50},
                              {"p95", p95},
                              {"p99", p99},
                              {"max", max},
                              {"mean", mean}});
}

namespace Stats {

// Nearest rank, without interpolation: for 10 values and p = 95, 9.5 rounds up to rank 10, index
// 9.
std::optional<double> percentile(std::span<const double> sorted, double p) {
    if (sorted.empty()) return std::nullopt;
    const double rankValue = std::ceil(static_cast<double>(sorted.size()) * (p / 100.0));
    const auto n = static_cast<std::int64_t>(sorted.size());
    std::int64_t rank;
    // Clamping happens before the cast, since converting an out-of-range double to an integer is
    // undefined.
    if (!(rankValue >= 2.0)) {
        rank = 1;  // also catches NaN
    } else if (rankValue > static_cast<double>(n)) {
        rank = n;
    } else {
        rank = static_cast<std::int64_t>(rankValue);
    }
    return sorted[static_cast<std::size_t>(rank - 1)];
}

std::optional<SummaryStats> summary(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    std::vector<double> sorted(values.begin(), values.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
    SummaryStats s;
    s.n = static_cast<std::int64_t>(sorted.size());
    s.min = sorted.front();
    s.max = sorted.back();
    // Dereferencing is valid because empty input has already returned.
    s.p50 = *percentile(sorted, 50);
    s.p95 = *percentile(sorted, 95);
    s.p99 = *percentile(sorted, 99);
    double sum = 0;
    for (double v : sorted) sum += v;
    s.mean = sum / static_cast<double>(s.n);
    return s;
}

double mbps(std::int64_t bytes, double seconds) {
    // The negated test also catches NaN. For example, 1,250,000 bytes in 2 seconds give 5.
    if (!(seconds > 0)) return 0;
    return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

}  // namespace Stats

}  // namespace duvela
