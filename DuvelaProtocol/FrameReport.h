// One decoded frame as the phone reports it, with its stage latencies (control message
// "frameReports" carries a list of them). Decoding is strict.
#pragma once

#include <cstdint>
#include <optional>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct FrameReport {
    std::uint32_t seq = 0;
    bool key = false;
    std::optional<std::int64_t> tag;
    std::optional<double> latencyMs;
    std::optional<double> latencyFromCallbackMs;
    std::optional<std::uint64_t> decodedSenderNs;
    std::optional<double> captureToEncodedMs;
    std::optional<double> encodedToReceivedMs;
    std::optional<double> receivedToDecodedMs;

    static FrameReport decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const FrameReport&) const = default;
};

}  // namespace duvela
