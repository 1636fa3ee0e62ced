/*
 * Derives clock offset and round-trip time from four timestamps: 100, 160, 170, 130 give rtt 30 -
 * 10 = 20 and offset 30 + 20 = 50.
 */
#include "DuvelaProtocol/ClockSample.h"

namespace duvela {

namespace {

// Clocks wrap, so spans are wrapping differences read as signed numbers.
std::int64_t span(std::uint64_t from, std::uint64_t to) {
    return static_cast<std::int64_t>(to - from);
}

}  // namespace

std::optional<ClockSample> ClockSample::make(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2,
                                             std::uint64_t t3) {
    const std::int64_t receiverSpan = span(t0, t3);
    const std::int64_t senderSpan = span(t1, t2);
    std::int64_t rtt = 0;
    // A sender span longer than the receiver's would make the round trip negative, so no sample
    // results.
    if (__builtin_sub_overflow(receiverSpan, senderSpan, &rtt) || rtt < 0) return std::nullopt;
    // Halving each span before adding keeps the sum within 64 bits.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(span(t0, t1) / 2) + static_cast<std::uint64_t>(span(t3, t2) / 2);
    return ClockSample{static_cast<std::int64_t>(offset), rtt, t3};
}

}  // namespace duvela
