#pragma once
// The capturer's statistics since the owner last took them (once a second), and the names of the
// frame states a sample reports. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace duvela {

struct CaptureWindow {
    std::int64_t callbacks = 0;
    std::map<std::string, std::int64_t> byStatus;
    std::vector<double> completeIntervalsMs;
    std::vector<double> latenciesMs;
    std::vector<std::int64_t> dirtyRectCounts;
    std::set<std::string> sizes;
    std::int64_t tagNew = 0;
    std::int64_t tagDuplicate = 0;
    std::int64_t tagSkipped = 0;
    std::int64_t tagUnreadable = 0;
    std::int64_t paced = 0;
    std::int64_t superseded = 0;
    std::int64_t emitted = 0;
    std::int64_t emittedLater = 0;
    std::vector<double> heldMs;
    std::int64_t flushedByTimer = 0;
    std::int64_t noDisplayTime = 0;
    std::vector<double> dirtyAreaFractions;
};

// 0 "complete", 1 "idle", 2 "blank", 3 "suspended", 4 "started", 5 "stopped", another number n
// "unknown(n)", no status "unknown".
std::string frameStatusName(std::optional<long long> status);

}  // namespace duvela
