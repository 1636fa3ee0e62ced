/*
 * Moves a reception report between its struct and a JSON object, and derives two display figures
 * from counts in it. Decoding and encoding are mirror lists of the same keys, so a field added to
 * one belongs in the other under the identical key. The derived figures take plain optional values
 * rather than the message, and share one overflow-checked subtraction, so they agree on how many
 * frames were shown.
 */
#include "DuvelaProtocol/ReceiverStatsMessage.h"

namespace duvela {

ReceiverStatsMessage ReceiverStatsMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "ReceiverStatsMessage");
    // Starts from the member defaults and assigns by name, so the reading order need not follow
    // the declaration order in the struct.
    ReceiverStatsMessage m;
    m.decodedFrames = r.required<std::int64_t>("decodedFrames");
    m.lostFrames = r.required<std::int64_t>("lostFrames");
    // From here on an absent key leaves the member empty, which is distinct from a reported zero.
    // Readers must keep the two apart: no value for lost or late data does not mean that none
    // occurred.
    m.latencyP50Ms = r.optional<double>("latencyP50Ms");
    m.latencyP95Ms = r.optional<double>("latencyP95Ms");
    m.clockRttMinMs = r.optional<double>("clockRttMinMs");
    m.uniqueFrames = r.optional<std::int64_t>("uniqueFrames");
    m.nacksSent = r.optional<std::int64_t>("nacksSent");
    m.recoveredByNack = r.optional<std::int64_t>("recoveredByNack");
    m.nackDatagrams = r.optional<std::int64_t>("nackDatagrams");
    m.nackSendErrors = r.optional<std::int64_t>("nackSendErrors");
    m.keyframeRequests = r.optional<std::int64_t>("keyframeRequests");
    m.decodeErrors = r.optional<std::int64_t>("decodeErrors");
    m.maxDecodeIntervalMs = r.optional<double>("maxDecodeIntervalMs");
    m.clockOffsetMs = r.optional<double>("clockOffsetMs");
    m.bytes = r.optional<std::int64_t>("bytes");
    m.receivedFrames = r.optional<std::int64_t>("receivedFrames");
    m.recoveryMs = r.optional<std::vector<double>>("recoveryMs");
    m.thermal = r.optional<std::string>("thermal");
    m.windowMs = r.optional<double>("windowMs");
    m.displayReplaced = r.optional<std::int64_t>("displayReplaced");
    m.latencyFromCallbackP50Ms = r.optional<double>("latencyFromCallbackP50Ms");
    m.encodedToReceivedP95Ms = r.optional<double>("encodedToReceivedP95Ms");
    m.staleFragments = r.optional<std::int64_t>("staleFragments");
    m.rejectedFragments = r.optional<std::int64_t>("rejectedFragments");
    m.resyncs = r.optional<std::int64_t>("resyncs");
    m.coalescedFrames = r.optional<std::int64_t>("coalescedFrames");
    m.streams = r.optional<std::int64_t>("streams");
    m.reorderedFrames = r.optional<std::int64_t>("reorderedFrames");
    m.displayedFrames = r.optional<std::int64_t>("displayedFrames");
    m.displayDropped = r.optional<std::int64_t>("displayDropped");
    m.displayDelayMs = r.optional<double>("displayDelayMs");
    m.cpuPct = r.optional<double>("cpuPct");
    m.footprintMB = r.optional<double>("footprintMB");
    m.batteryLevel = r.optional<double>("batteryLevel");
    m.batteryCharging = r.optional<bool>("batteryCharging");
    m.lowPowerMode = r.optional<bool>("lowPowerMode");
    m.smoothDisplay = r.optional<bool>("smoothDisplay");
    m.decodeP50Ms = r.optional<double>("decodeP50Ms");
    m.decodeP95Ms = r.optional<double>("decodeP95Ms");
    // Unlike the 64-bit counts above, this is an unsigned 32-bit value, so the decoded type has to
    // stay in step with the member's type.
    m.echo = r.optional<std::uint32_t>("echo");
    return m;
}

json::Value ReceiverStatsMessage::encodeJSON() const {
    // A field left out here would come back empty after a round trip, and the decoded message
    // would then compare unequal to the one that was sent whenever that field was set.
    json::ObjectWriter w;
    w.put("decodedFrames", decodedFrames);
    w.put("lostFrames", lostFrames);
    w.put("latencyP50Ms", latencyP50Ms);
    w.put("latencyP95Ms", latencyP95Ms);
    w.put("clockRttMinMs", clockRttMinMs);
    w.put("uniqueFrames", uniqueFrames);
    w.put("nacksSent", nacksSent);
    w.put("recoveredByNack", recoveredByNack);
    w.put("nackDatagrams", nackDatagrams);
    w.put("nackSendErrors", nackSendErrors);
    w.put("keyframeRequests", keyframeRequests);
    w.put("decodeErrors", decodeErrors);
    w.put("maxDecodeIntervalMs", maxDecodeIntervalMs);
    w.put("clockOffsetMs", clockOffsetMs);
    w.put("bytes", bytes);
    w.put("receivedFrames", receivedFrames);
    w.put("recoveryMs", recoveryMs);
    w.put("thermal", thermal);
    w.put("windowMs", windowMs);
    w.put("displayReplaced", displayReplaced);
    w.put("latencyFromCallbackP50Ms", latencyFromCallbackP50Ms);
    w.put("encodedToReceivedP95Ms", encodedToReceivedP95Ms);
    w.put("staleFragments", staleFragments);
    w.put("rejectedFragments", rejectedFragments);
    w.put("resyncs", resyncs);
    w.put("coalescedFrames", coalescedFrames);
    w.put("streams", streams);
    w.put("reorderedFrames", reorderedFrames);
    w.put("displayedFrames", displayedFrames);
    w.put("displayDropped", displayDropped);
    w.put("displayDelayMs", displayDelayMs);
    w.put("cpuPct", cpuPct);
    w.put("footprintMB", footprintMB);
    w.put("batteryLevel", batteryLevel);
    w.put("batteryCharging", batteryCharging);
    w.put("lowPowerMode", lowPowerMode);
    w.put("smoothDisplay", smoothDisplay);
    w.put("decodeP50Ms", decodeP50Ms);
    w.put("decodeP95Ms", decodeP95Ms);
    w.put("echo", echo);
    return w.take();
}

namespace {

// Subtracts the dropped count, taking an absent one as 0, and returns the signed result. A
// negative difference is passed on because the two callers treat it differently. Nothing is
// returned only when the result does not fit in 64 bits.
std::optional<std::int64_t> shownDifference(std::int64_t displayed,
                                            std::optional<std::int64_t> dropped) {
    std::int64_t difference = 0;
    // Signed overflow is undefined in C++, and the counts come from a decoded message, so the
    // builtin does the check. For example, the largest 64-bit value minus -1 does not fit and
    // yields nothing.
    if (__builtin_sub_overflow(displayed, dropped.value_or(0), &difference)) return std::nullopt;
    return difference;
}

}  // namespace

// With 120 displayed and 5 dropped the result is 115; with 120 and no dropped count it is 120.
std::optional<std::int64_t> ReceiverDisplayCounts::shownFrames(
    std::optional<std::int64_t> displayedFrames, std::optional<std::int64_t> displayDropped) {
    if (!displayedFrames) return std::nullopt;
    const auto d = shownDifference(*displayedFrames, displayDropped);
    if (!d) return std::nullopt;
    // More dropped than displayed, such as 3 and 5, gives -2, which is reported as 0 frames rather
    // than as unknown.
    return *d < 0 ? 0 : *d;
}

// Spreads the delay, taken as a total, evenly over the shown frames: 230 ms with 120 displayed and
// 5 dropped is 230 / 115 = 2 ms. It needs both the delay and the displayed count; a missing
// dropped count still counts as 0.
std::optional<double> ReceiverDisplayCounts::delayPerShownFrameMs(
    std::optional<double> displayDelayMs, std::optional<std::int64_t> displayedFrames,
    std::optional<std::int64_t> displayDropped) {
    if (!displayDelayMs || !displayedFrames) return std::nullopt;
    const auto d = shownDifference(*displayedFrames, displayDropped);
    // Zero or fewer shown frames give nothing here, where shownFrames gives 0, because an average
    // over no frames has no meaning and the division below needs a positive divisor.
    if (!d || *d <= 0) return std::nullopt;
    return *displayDelayMs / static_cast<double>(*d);
}

}  // namespace duvela
