// How smoothly capture ran during one phone's session: the frames emitted and the capture
// callbacks per second, the seconds whose callbacks fell well below the display's rate, and the
// seconds measured over an odd window. Fed once per tick while frames are actually sent; the
// summary goes into the support report. A plain value on the engine's main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace duvela {

struct SmoothnessSummary {
    std::int64_t seconds = 0;
    std::optional<double> emittedP50;
    std::optional<double> emittedMin;
    std::optional<double> callbacksP50;
    std::optional<double> refreshHz;
    std::int64_t underruns = 0;
    std::int64_t oddWindows = 0;
    friend bool operator==(const SmoothnessSummary&, const SmoothnessSummary&) = default;
};

class SmoothnessTracker {
  public:
    static constexpr std::size_t maxSeconds = 7200;
    static constexpr std::int64_t underrunRun = 5;

    // One tick. Returns true when this second completes a run of five underrun seconds
    // ("refresh_underrun").
    bool noteSmoothness(std::int64_t emitted, std::int64_t callbacks, bool active, double refreshHz,
                        double windowMs);
    // A new phone: the lists and counts start again; the last summary stays until the first
    // accepted second.
    void reset();

    // As of the last accepted second; the percentiles are taken when asked for, not every tick.
    std::optional<SmoothnessSummary> lastSummary() const;
    std::size_t samples() const { return emitted_.size(); }

  private:
    SmoothnessSummary summaryOfLists() const;

    std::deque<double> emitted_;
    std::deque<double> callbacks_;
    std::int64_t underruns_ = 0;
    std::int64_t oddWindows_ = 0;
    std::int64_t underrunSeconds_ = 0;
    // The counts at the last accepted second of this session; none before the first.
    std::optional<SmoothnessSummary> counts_;
    std::optional<SmoothnessSummary> previousSession_;
};

}  // namespace duvela
