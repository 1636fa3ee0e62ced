// The engine's one record per second while a chain exists: "send_second" while a phone is
// connected, "linger_second" while it is not. Their field lists are a format (the support
// report's digests read them): every field is always written, missing statistics as JSON null.
// The builders take the second's figures, gathered by the tick under their owners' locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Capture/CaptureWindow.h"
#include "DuvelaMacCore/Engine/RecordFields.h"

namespace duvela {

namespace SecondRecords {

// One second of the sender pipeline. The per-stream objects are keyed by the stream number's
// decimal text, as the pipeline's own helpers build them.
struct SenderFigures {
    std::int64_t captured = 0;
    std::int64_t sentFrames = 0;
    std::int64_t sentBytes = 0;
    std::int64_t skippedBacklog = 0;
    std::int64_t keyframes = 0;
    std::int64_t nacks = 0;
    std::int64_t nackDeduped = 0;
    std::int64_t extraRebuilds = 0;
    std::int64_t backlogReplaced = 0;
    std::int64_t backlogSentLater = 0;
    std::int64_t tailResends = 0;
    std::int64_t streams = 1;
    std::int64_t droppedResends = 0;
    std::vector<double> extraEncodeMs;
    JSONValue::Object streamErrors;
    JSONValue::Object sentByStream;
    JSONValue::Object encodeP50ByStream;
    JSONValue::Object droppedByStream;
};

// What the machine reports about itself this second; absent values are written as null.
struct MachineFigures {
    std::optional<double> footprintMB;
    std::int64_t thermalState = -1;  // 0 nominal ... 3 critical; anything else unknown
    bool gpuWarmup = false;
    std::optional<std::int64_t> gpuPct;
    std::optional<JSONValue> battery;  // {"ma", "mv", "pct"}
    std::optional<double> cpuPct;
};

// Frames of status "complete", and of "blank" and "suspended" together; missing counts are 0.
std::int64_t completeFrames(const CaptureWindow& window);
std::int64_t blankishFrames(const CaptureWindow& window);

// Megabits per second over the window, never over less than a millisecond.
double mbps(std::int64_t sentBytes, double windowMs);

RecordFields sendSecond(const CaptureWindow& capture, const SenderFigures& sender,
                        const std::vector<double>& encoderLatenciesMs, double windowMs,
                        double refreshHz, const MachineFigures& machine);

RecordFields lingerSecond(const CaptureWindow& capture, double refreshHz, bool paused,
                          double windowMs, const MachineFigures& machine);

}  // namespace SecondRecords

}  // namespace duvela
