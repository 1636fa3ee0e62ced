/*
 * Folds the seconds and nanoseconds of one clock reading into a single count, multiplying in
 * unsigned 64-bit arithmetic.
 */
#include <time.h>

#include "Platform/Desktop/ContinuousClock.h"

namespace duvela::platform {

std::uint64_t continuousNowNs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace duvela::platform
