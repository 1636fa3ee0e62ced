/*
 * Turns one second of capture, sender and machine figures into ordered field lists for the run
 * log. The helpers at the top settle how a missing status, statistic or reading is written, and
 * both record builders use them, so a field name the two share is filled in the same way. Nothing
 * is kept between calls: the caller supplies the window length and the figures gathered over it.
 */
#include "DuvelaMacCore/Engine/SecondRecords.h"

#include <algorithm>
#include <cmath>

#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"

namespace duvela::SecondRecords {

namespace {

// Uses find because the window is const and must not gain an entry; a status that did not occur
// counts as 0.
std::int64_t count(const CaptureWindow& window, const char* status) {
    auto it = window.byStatus.find(status);
    return it == window.byStatus.end() ? 0 : it->second;
}

// Null keeps "no statistics this second" apart from a measured value of zero.
JSONValue summaryOrNull(const std::vector<double>& values) {
    auto summary = Stats::summary(values);
    return summary ? summary->jsonValue() : JSONValue();
}

// NaN and infinity have no JSON form, so they become null just as an absent value does.
JSONValue doubleOrNull(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return {};
    return *value;
}

JSONValue intOrNull(std::optional<std::int64_t> value) {
    return value ? JSONValue(*value) : JSONValue();
}

// Copies each status with its count, so those that completeFrames() and blankishFrames() pass over
// still reach the record.
JSONValue statusObject(const CaptureWindow& window) {
    JSONValue::Object object;
    for (const auto& [name, n] : window.byStatus) object[name] = n;
    return object;
}

}  // namespace

std::int64_t completeFrames(const CaptureWindow& window) {
    return count(window, "complete");
}

std::int64_t blankishFrames(const CaptureWindow& window) {
    return count(window, "blank") + count(window, "suspended");
}

// Bytes become bits, then megabits per second: 1,250,000 bytes over 1000 ms give 10. The 0.001 s
// floor keeps an empty window from dividing by zero.
double mbps(std::int64_t sentBytes, double windowMs) {
    const double seconds = std::max(windowMs / 1000.0, 0.001);
    return static_cast<double>(sentBytes) * 8.0 / seconds / 1'000'000.0;
}

RecordFields sendSecond(const CaptureWindow& capture, const SenderFigures& sender,
                        const std::vector<double>& encoderLatenciesMs, double windowMs,
                        double refreshHz, const MachineFigures& machine) {
    // The samples are joined before summarising because percentiles of two separate summaries
    // cannot be combined. The encoder's own list stays untouched, since "encode_ms" reports it
    // without the extra encodes.
    std::vector<double> allEncodes = encoderLatenciesMs;
    allEncodes.insert(allEncodes.end(), sender.extraEncodeMs.begin(), sender.extraEncodeMs.end());
    // The order here is the order of the returned list. Keys must stay unique: logFields() assigns
    // by key, so a repeated one would keep just its last value.
    return {
        {"complete", completeFrames(capture)},
        {"captured", sender.captured},
        {"sent_frames", sender.sentFrames},
        {"skipped_backlog", sender.skippedBacklog},
        {"mbps", mbps(sender.sentBytes, windowMs)},
        {"keyframes", sender.keyframes},
        {"nacks", sender.nacks},
        {"nack_deduped", sender.nackDeduped},
        {"encode_ms", summaryOrNull(encoderLatenciesMs)},
        {"encode_ms_all", summaryOrNull(allEncodes)},
        {"stream_errors", sender.streamErrors},
        {"extra_rebuilds", sender.extraRebuilds},
        {"callbacks", capture.callbacks},
        {"status", statusObject(capture)},
        {"footprint_mb", doubleOrNull(machine.footprintMB)},
        {"thermal_state", std::string(SystemInfo::thermalStateName(machine.thermalState))},
        {"gpu_warmup", machine.gpuWarmup},
        {"gpu_pct", intOrNull(machine.gpuPct)},
        {"emitted", capture.emitted},
        {"paced", capture.paced},
        {"superseded", capture.superseded},
        {"emitted_later", capture.emittedLater},
        {"flushed_by_timer", capture.flushedByTimer},
        {"held_ms", summaryOrNull(capture.heldMs)},
        {"backlog_replaced", sender.backlogReplaced},
        {"backlog_sent_later", sender.backlogSentLater},
        {"tail_resends", sender.tailResends},
        {"streams", sender.streams},
        {"window_ms", windowMs},
        {"refresh_hz", refreshHz},
        {"battery", machine.battery.value_or(JSONValue())},
        {"cpu_pct", doubleOrNull(machine.cpuPct)},
        {"sent_by_stream", sender.sentByStream},
        {"encode_p50_by_stream", sender.encodeP50ByStream},
        {"vt_dropped", sender.droppedByStream},
        {"dropped_resends", sender.droppedResends},
        {"no_display_time", capture.noDisplayTime},
    };
}

// Takes no sender figures, so what remains is the capture, the machine and whether the session is
// paused.
RecordFields lingerSecond(const CaptureWindow& capture, double refreshHz, bool paused,
                          double windowMs, const MachineFigures& machine) {
    return {
        {"complete", completeFrames(capture)},
        {"callbacks", capture.callbacks},
        {"emitted", capture.emitted},
        {"refresh_hz", refreshHz},
        {"paused", paused},
        {"gpu_pct", intOrNull(machine.gpuPct)},
        {"battery", machine.battery.value_or(JSONValue())},
        {"window_ms", windowMs},
        {"cpu_pct", doubleOrNull(machine.cpuPct)},
    };
}

}  // namespace duvela::SecondRecords
