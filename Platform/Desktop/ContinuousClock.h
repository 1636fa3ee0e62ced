// A clock that keeps counting while the machine is suspended (CLOCK_BOOTTIME), for gaps that must
// include the time asleep. The main queue's timers follow the monotonic clock, which stops during a
// suspend; measuring a gap on this clock keeps a wait begun before a suspend from starting over
// after it.
#pragma once

#include <cstdint>

namespace duvela::platform {

// Nanoseconds since boot, suspended time included.
std::uint64_t continuousNowNs();

}  // namespace duvela::platform
