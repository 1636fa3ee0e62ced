// The one monotonic clock of the program, in unsigned 64-bit nanoseconds: durations, deadlines,
// throttle windows and the run log's "mono_s" all read it.
//
// The source can be replaced for the whole process (`platform::ScopedClockSource`), so that tests
// run deadlines in virtual time; without one it reads CLOCK_MONOTONIC, whose ticks are nanoseconds
// (a timebase of 1/1).
#pragma once

#include <cstdint>

namespace duvela {

namespace HostClock {

struct Timebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

std::uint64_t ticks();
Timebase timebase();
std::uint64_t ticksToNs(std::uint64_t ticks);
std::uint64_t nsToTicks(std::uint64_t ns);
// With an explicit timebase; the product wraps in 64 bits, then divides with truncation.
constexpr std::uint64_t ticksToNs(std::uint64_t ticks, Timebase base) {
    return ticks * base.numer / base.denom;
}
constexpr std::uint64_t nsToTicks(std::uint64_t ns, Timebase base) {
    return ns * base.denom / base.numer;
}

std::uint64_t nowNs();
// Blocks the calling thread until the deadline (in nowNs() nanoseconds) has passed.
void waitUntil(std::uint64_t deadlineNs);

}  // namespace HostClock

}  // namespace duvela
