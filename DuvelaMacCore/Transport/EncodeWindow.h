// An encoder's counters over a stretch of time, and the record of one encoder output that feeds
// them. Plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace duvela {

struct EncodedFrameRecord {
    std::int64_t index = 0;
    std::uint64_t submitNs = 0;
    std::uint64_t latencyNs = 0;  // output time minus submission time
    std::int64_t bytes = 0;       // 0 without a sample
    std::int64_t parameterSetBytes = 0;
    bool keyframe = false;
    bool dropped = false;  // the session's frame-dropped flag
    std::int32_t status = 0;
};

struct EncodeWindow {
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    std::int64_t parameterSetBytes = 0;
    std::int64_t keyframes = 0;
    std::int64_t dropped = 0;
    std::int64_t errors = 0;
    std::vector<double> latenciesMs;

    // Counts the record; its latency is kept unless `latencyOfGoodOnly` and the record was
    // dropped or in error.
    void add(const EncodedFrameRecord& record, bool latencyOfGoodOnly);

    friend bool operator==(const EncodeWindow&, const EncodeWindow&) = default;
};

}  // namespace duvela
