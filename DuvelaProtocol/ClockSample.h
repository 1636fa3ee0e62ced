// One clock measurement from a clock ping and its pong: the round trip without the sender's
// turnaround and the offset between the sender's (host's) and the receiver's (phone's) monotonic
// clocks. A plain value; `ClockSync` keeps a window of them.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct ClockSample {
    std::int64_t offsetNs = 0;  // sender clock minus receiver clock
    std::int64_t rttNs = 0;
    std::uint64_t atReceiverNs = 0;

    // t0: ping sent and t3: pong received, on the receiver's clock; t1: ping received and t2:
    // pong sent, on the sender's clock. Nothing when the spans give no non-negative round trip.
    static std::optional<ClockSample> make(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2,
                                           std::uint64_t t3);

    friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

}  // namespace duvela
