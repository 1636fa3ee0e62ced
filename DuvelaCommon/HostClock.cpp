/*
 * Serves monotonic time and deadline waits, from an installed clock source if there is one and
 * from the system's monotonic clock otherwise. The source is looked up on every call, so readings
 * and waits follow whichever is installed at that moment.
 */
#include "DuvelaCommon/HostClock.h"

#include <cerrno>
#include <ctime>

#include "Platform/Runtime/ClockSource.h"

namespace duvela::HostClock {

namespace {

std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::uint64_t ticks() {
    if (platform::ClockSource* source = platform::installedClockSource()) return source->nowNs();
    return monotonicNs();
}

Timebase timebase() {
    // CLOCK_MONOTONIC counts nanoseconds already; there is nothing to query.
    return Timebase{1, 1};
}

std::uint64_t ticksToNs(std::uint64_t t) {
    return ticksToNs(t, timebase());
}
std::uint64_t nsToTicks(std::uint64_t ns) {
    return nsToTicks(ns, timebase());
}
std::uint64_t nowNs() {
    return ticksToNs(ticks());
}

void waitUntil(std::uint64_t deadlineNs) {
    if (platform::ClockSource* source = platform::installedClockSource()) {
        source->waitUntil(deadlineNs);
        return;
    }
    const std::uint64_t deadline = nsToTicks(deadlineNs);
    // A deadline of 2'500'000'000 becomes 2 s and 500'000'000 ns.
    timespec ts{static_cast<time_t>(deadline / 1'000'000'000u),
                static_cast<long>(deadline % 1'000'000'000u)};
    // The deadline is absolute, so resuming after a signal does not lengthen the wait. The call
    // returns its error code directly instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace duvela::HostClock
