/*
 * Collects per-second rates of emitted frames and capture callbacks for a session and counts runs
 * of seconds in which callbacks fall short of the refresh rate. noteSmoothness() feeds the bounded
 * lists and the counters, lastSummary() computes the statistics on demand, and reset() keeps the
 * finished session's summary for later readers.
 */
#include "DuvelaMacCore/Engine/SmoothnessTracker.h"

#include <vector>

#include "DuvelaCommon/Stats.h"

namespace duvela {

bool SmoothnessTracker::noteSmoothness(std::int64_t emitted, std::int64_t callbacks, bool active,
                                       double refreshHz, double windowMs) {
    if (!active) return false;
    // A window outside the range, or NaN, leaves the rates and the current underrun run untouched.
    if (!(windowMs >= 500 && windowMs <= 1500)) {
        ++oddWindows_;
        return false;
    }
    const double emittedRate = static_cast<double>(emitted) * 1000.0 / windowMs;
    const double callbackRate = static_cast<double>(callbacks) * 1000.0 / windowMs;
    emitted_.push_back(emittedRate);
    callbacks_.push_back(callbackRate);
    while (emitted_.size() > maxSeconds) emitted_.pop_front();
    while (callbacks_.size() > maxSeconds) callbacks_.pop_front();

    bool logUnderrun = false;
    // At 120 Hz the threshold is 96 callbacks a second. Testing for equality counts a long run
    // once, until a better second ends it.
    if (refreshHz > 60 && callbackRate < 0.8 * refreshHz) {
        ++underrunSeconds_;
        if (underrunSeconds_ == underrunRun) {
            ++underruns_;
            logUnderrun = true;
        }
    } else {
        underrunSeconds_ = 0;
    }

    SmoothnessSummary counts;
    counts.seconds = static_cast<std::int64_t>(emitted_.size());
    if (refreshHz > 0) counts.refreshHz = refreshHz;
    counts.underruns = underruns_;
    counts.oddWindows = oddWindows_;
    counts_ = counts;
    return logUnderrun;
}

// Dereferences counts_, so callers must check it first.
SmoothnessSummary SmoothnessTracker::summaryOfLists() const {
    SmoothnessSummary summary = *counts_;
    const std::vector<double> e(emitted_.begin(), emitted_.end());
    const std::vector<double> c(callbacks_.begin(), callbacks_.end());
    if (const auto es = Stats::summary(e)) {
        summary.emittedP50 = es->p50;
        summary.emittedMin = es->min;
    }
    if (const auto cs = Stats::summary(c)) summary.callbacksP50 = cs->p50;
    return summary;
}

std::optional<SmoothnessSummary> SmoothnessTracker::lastSummary() const {
    if (counts_) return summaryOfLists();
    return previousSession_;
}

void SmoothnessTracker::reset() {
    // Must precede the clearing below; a session without an accepted window leaves the earlier
    // summary in place.
    if (counts_) previousSession_ = summaryOfLists();
    counts_.reset();
    emitted_.clear();
    callbacks_.clear();
    underruns_ = 0;
    oddWindows_ = 0;
    underrunSeconds_ = 0;
}

}  // namespace duvela
