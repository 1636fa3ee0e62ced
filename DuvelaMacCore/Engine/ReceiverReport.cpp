/*
 * Turns the phone's messages into log records, controller input and live values. The functions
 * that read a statistics message each pass it through checked() themselves, so they take the raw
 * message and can run in any order. Live values travel in two steps: liveValues() only reads the
 * message, and apply() then writes them into the live state. Event and frame reports do not go
 * through checked() and have their doubles checked where their records are built.
 */
#include "DuvelaMacCore/Engine/ReceiverReport.h"

#include <algorithm>
#include <cmath>

#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"

namespace duvela::ReceiverReport {

namespace {

// A negative count becomes absent rather than 0, so that the record shows null and not a measured
// zero.
void checkCount(std::optional<std::int64_t>& value) {
    if (value && *value < 0) value.reset();
}

void checkDouble(std::optional<double>& value) {
    if (value && !std::isfinite(*value)) value.reset();
}

JSONValue orNull(std::optional<std::int64_t> value) {
    return value ? JSONValue(*value) : JSONValue();
}

JSONValue orNull(std::optional<double> value) {
    return value ? JSONValue(*value) : JSONValue();
}

// The limit applies to the magnitude, so -5 ms is kept while 60001 ms becomes absent instead of
// being cut to 60000.
std::optional<double> usableLatency(std::optional<double> ms) {
    if (ms && std::isfinite(*ms) && std::abs(*ms) <= maximumLatencyMs) return ms;
    return std::nullopt;
}

}  // namespace

ReceiverStatsMessage checked(const ReceiverStatsMessage& stats) {
    ReceiverStatsMessage s = stats;
    // These two counts have no absent state, so a negative value can only fall back to 0.
    s.decodedFrames = std::max<std::int64_t>(s.decodedFrames, 0);
    s.lostFrames = std::max<std::int64_t>(s.lostFrames, 0);
    for (auto* count :
         {&s.uniqueFrames, &s.nacksSent, &s.recoveredByNack, &s.nackDatagrams, &s.nackSendErrors,
          &s.keyframeRequests, &s.decodeErrors, &s.bytes, &s.receivedFrames, &s.displayReplaced,
          &s.staleFragments, &s.rejectedFragments, &s.resyncs, &s.coalescedFrames, &s.streams,
          &s.reorderedFrames, &s.displayedFrames, &s.displayDropped})
        checkCount(*count);
    // Only finiteness is tested here. Negative values stay, so a reader that needs a real duration
    // must test the sign itself, as rateReport() does.
    for (auto* value : {&s.latencyP50Ms, &s.latencyP95Ms, &s.clockRttMinMs, &s.maxDecodeIntervalMs,
                        &s.clockOffsetMs, &s.windowMs, &s.latencyFromCallbackP50Ms,
                        &s.encodedToReceivedP95Ms, &s.displayDelayMs, &s.cpuPct, &s.footprintMB,
                        &s.batteryLevel, &s.decodeP50Ms, &s.decodeP95Ms})
        checkDouble(*value);
    // This must follow the finite check, because clamp hands a NaN back unchanged. A level of 1.3
    // becomes 1.0.
    if (s.batteryLevel) s.batteryLevel = std::clamp(*s.batteryLevel, 0.0, 1.0);
    if (s.thermal) s.thermal = LogText::clip(*s.thermal, 16);
    if (s.recoveryMs) {
        std::vector<double> kept;
        for (double v : *s.recoveryMs) {
            // Only kept values count towards the limit: with three non-finite values in front,
            // entries 4 to 35 are the 32 that remain.
            if (kept.size() == maximumRecoveryValues) break;
            if (std::isfinite(v)) kept.push_back(v);
        }
        s.recoveryMs = std::move(kept);
    }
    return s;
}

RecordFields fields(const ReceiverStatsMessage& raw) {
    const auto s = checked(raw);
    // Stays null when the phone sent no recovery times; a list whose values were all dropped is
    // recorded as an empty array instead.
    JSONValue recovery;
    if (s.recoveryMs) {
        JSONValue::Array values(s.recoveryMs->begin(), s.recoveryMs->end());
        recovery = std::move(values);
    }
    // Both derived values use the checked counts, so a negative raw count enters them as absent.
    const auto shown = ReceiverDisplayCounts::shownFrames(s.displayedFrames, s.displayDropped);
    const auto perFrame = ReceiverDisplayCounts::delayPerShownFrameMs(
        s.displayDelayMs, s.displayedFrames, s.displayDropped);
    return {
        {"decoded", s.decodedFrames},
        {"lost", s.lostFrames},
        {"latency_p50_ms", orNull(s.latencyP50Ms)},
        {"latency_p95_ms", orNull(s.latencyP95Ms)},
        {"clock_rtt_min_ms", orNull(s.clockRttMinMs)},
        {"nacks_sent", orNull(s.nacksSent)},
        {"nack_datagrams", orNull(s.nackDatagrams)},
        {"nack_send_errors", orNull(s.nackSendErrors)},
        {"keyframe_requests", orNull(s.keyframeRequests)},
        {"decode_errors", orNull(s.decodeErrors)},
        {"max_decode_interval_ms", orNull(s.maxDecodeIntervalMs)},
        {"clock_offset_ms", orNull(s.clockOffsetMs)},
        {"unique", orNull(s.uniqueFrames)},
        {"recovered_by_nack", orNull(s.recoveredByNack)},
        {"bytes", orNull(s.bytes)},
        {"received", orNull(s.receivedFrames)},
        {"recovery_ms", std::move(recovery)},
        {"cpu_pct", orNull(s.cpuPct)},
        {"footprint_mb", orNull(s.footprintMB)},
        {"battery_level", orNull(s.batteryLevel)},
        {"battery_charging", JSONValue(s.batteryCharging)},
        {"low_power", JSONValue(s.lowPowerMode)},
        {"smooth", JSONValue(s.smoothDisplay)},
        {"decode_p50_ms", orNull(s.decodeP50Ms)},
        {"decode_p95_ms", orNull(s.decodeP95Ms)},
        {"thermal", JSONValue(s.thermal)},
        {"window_ms", orNull(s.windowMs)},
        {"display_replaced", orNull(s.displayReplaced)},
        {"latency_cb_p50_ms", orNull(s.latencyFromCallbackP50Ms)},
        {"e2r_p95_ms", orNull(s.encodedToReceivedP95Ms)},
        {"stale_fragments", orNull(s.staleFragments)},
        {"rejected_fragments", orNull(s.rejectedFragments)},
        {"resyncs", orNull(s.resyncs)},
        {"coalesced_frames", orNull(s.coalescedFrames)},
        {"streams", orNull(s.streams)},
        {"reordered", orNull(s.reorderedFrames)},
        {"displayed", orNull(s.displayedFrames)},
        {"display_dropped", orNull(s.displayDropped)},
        {"display_delay_ms", orNull(s.displayDelayMs)},
        {"display_shown", orNull(shown)},
        {"display_delay_per_frame_ms", orNull(perFrame)},
    };
}

NetworkRateController::Report rateReport(const ReceiverStatsMessage& raw) {
    const auto s = checked(raw);
    NetworkRateController::Report report;
    // A negative delay is finite and so passes checked(); it is left absent here. Too long a delay
    // is limited rather than dropped, so 75000 ms still reaches the controller as 60000 ms.
    if (s.encodedToReceivedP95Ms && *s.encodedToReceivedP95Ms >= 0)
        report.encodedToReceivedP95Ms = std::min(*s.encodedToReceivedP95Ms, maximumLatencyMs);
    report.lostFrames = s.lostFrames;
    report.receivedFrames = s.receivedFrames;
    return report;
}

LiveValues liveValues(const ReceiverStatsMessage& raw) {
    const auto s = checked(raw);
    LiveValues v;
    // Above the limit the value stays absent, and apply() then clears the figure shown before
    // instead of keeping it.
    if (s.decodedFrames <= maximumDecodedFrames) v.decodedPerSec = s.decodedFrames;
    v.latencyP50Ms = s.latencyFromCallbackP50Ms ? usableLatency(s.latencyFromCallbackP50Ms)
                                                : usableLatency(s.latencyP50Ms);
    v.battery = s.batteryLevel;
    v.charging = s.batteryCharging;
    v.thermal = s.thermal;
    return v;
}

// Compares the notice before and after the update, not the raw values. Off the charger, a fall
// from 0.50 to 0.49 returns false because neither level gives a notice, while 0.20 to 0.19 returns
// true because the percentage in the low notice changes.
bool apply(EngineLive& live, const LiveValues& v, bool receiverPresent) {
    if (!receiverPresent) return false;
    // Has to be made before the assignments below, which overwrite the values it is built from.
    const auto before = ReceiverDeviceNotice::make(live.receiverBattery, live.receiverCharging,
                                                   live.receiverThermal);
    // The rate and the latency are replaced even by absent values, since they describe one message
    // only. Battery, charging and thermal state are replaced only when the message carries them.
    live.receiverDecodedPerSec = v.decodedPerSec;
    live.latencyP50Ms = v.latencyP50Ms;
    if (v.battery) live.receiverBattery = v.battery;
    if (v.charging) live.receiverCharging = v.charging;
    if (v.thermal) live.receiverThermal = v.thermal;
    const auto after = ReceiverDeviceNotice::make(live.receiverBattery, live.receiverCharging,
                                                  live.receiverThermal);
    return before != after;
}

// The delay and the received count can be null in this record; the lost count is a plain number in
// the report and is always written.
RecordFields networkRate(double scale, const std::string& reason,
                         const NetworkRateController::Report& report, std::int64_t cutStreak) {
    return {
        {"scale", scale},
        {"reason", reason},
        {"e2r_p95_ms", orNull(report.encodedToReceivedP95Ms)},
        {"lost", report.lostFrames},
        {"received", orNull(report.receivedFrames)},
        {"cut_streak", cutStreak},
    };
}

RecordFields networkRateFloor(double scale, std::optional<std::int64_t> configuredBitRate,
                              const NetworkRateController::Report& report) {
    return {
        {"scale", scale},
        {"configured_bitrate", orNull(configuredBitRate)},
        {"e2r_p95_ms", orNull(report.encodedToReceivedP95Ms)},
        {"lost", report.lostFrames},
    };
}

RecordFields remoteEvent(const ReceiverEventMessage& event) {
    // Works on a copy, as the message is const. A duration that is not finite is recorded as null
    // and the event itself is still logged.
    std::optional<double> ms = event.ms;
    checkDouble(ms);
    return {
        {"name", LogText::clip(event.name, 64)},
        {"ms", orNull(ms)},
        {"detail", JSONValue(LogText::clip(event.detail, 1024))},
    };
}

RecordFields remoteDecoded(const FrameReport& report) {
    // The frame is recorded even when its latency is not finite; only that field turns null, as
    // decoded_sender_ns does when the phone sent none.
    std::optional<double> latency = report.latencyMs;
    checkDouble(latency);
    return {
        {"seq", report.seq},
        {"key", report.key},
        {"latency_ms", orNull(latency)},
        {"decoded_sender_ns",
         report.decodedSenderNs ? JSONValue(*report.decodedSenderNs) : JSONValue()},
    };
}

}  // namespace duvela::ReceiverReport
