/*
 * Converts a frame report to and from a JSON object; both methods must keep using the same nine
 * keys, or a written report no longer reads back equal.
 */
#include "DuvelaProtocol/FrameReport.h"

namespace duvela {

FrameReport FrameReport::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "FrameReport");
    FrameReport f;
    // Absent, null or out-of-range throws JSONDecodingFailure, so no partial report is returned:
    // 4294967296 is refused, not wrapped to 0.
    f.seq = r.required<std::uint32_t>("seq");
    f.key = r.required<bool>("key");
    f.tag = r.optional<std::int64_t>("tag");
    f.latencyMs = r.optional<double>("latencyMs");
    f.latencyFromCallbackMs = r.optional<double>("latencyFromCallbackMs");
    f.decodedSenderNs = r.optional<std::uint64_t>("decodedSenderNs");
    f.captureToEncodedMs = r.optional<double>("captureToEncodedMs");
    f.encodedToReceivedMs = r.optional<double>("encodedToReceivedMs");
    f.receivedToDecodedMs = r.optional<double>("receivedToDecodedMs");
    return f;
}

// Throws JSONEncodingFailure when a latency is infinite or NaN; empty optionals leave no key
// behind.
json::Value FrameReport::encodeJSON() const {
    return json::ObjectWriter()
        .put("seq", seq)
        .put("key", key)
        .put("tag", tag)
        .put("latencyMs", latencyMs)
        .put("latencyFromCallbackMs", latencyFromCallbackMs)
        .put("decodedSenderNs", decodedSenderNs)
        .put("captureToEncodedMs", captureToEncodedMs)
        .put("encodedToReceivedMs", encodedToReceivedMs)
        .put("receivedToDecodedMs", receivedToDecodedMs)
        .take();
}

}  // namespace duvela
