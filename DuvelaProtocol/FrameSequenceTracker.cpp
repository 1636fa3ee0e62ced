/*
 * Classifies a reading by its forward distance, modulo 65536, from the last stored one.
 */
#include "DuvelaProtocol/FrameSequenceTracker.h"

namespace duvela {

FrameSequenceTracker::Observation FrameSequenceTracker::observe(
    std::optional<std::uint16_t> reading) {
    if (!reading) return Observation::unreadable();
    if (!last) {
        last = reading;
        return Observation::first();
    }
    if (*reading == *last) return Observation::duplicate();
    // The cast wraps: 65534 followed by 1 gives 3, so two tags were skipped.
    const auto d = static_cast<std::uint16_t>(*reading - *last);
    last = reading;
    if (d >= 0x8000) return Observation::reset();
    return Observation::newTag(d - 1);
}

}  // namespace duvela
