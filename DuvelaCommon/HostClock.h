// The one monotonic clock of the program, in unsigned 64-bit nanoseconds: durations, deadlines,
// throttle windows and the run log's "mono_s" all read it.
//
// The source can be replaced for the whole process (`HostClock::ScopedSource`), so that tests run
// timers and deadlines in virtual time; without one it reads CLOCK_MONOTONIC, whose ticks are
// nanoseconds (a timebase of 1/1).
#pragma once

#include <cstdint>

namespace duvela {

namespace HostClock {

struct Timebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

// A replacement for the system clock (for example a manual clock of a test).
class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint64_t nowNs() = 0;
    // Returns once nowNs() has reached the deadline; a virtual clock may simply jump to it.
    virtual void waitUntil(std::uint64_t deadlineNs) = 0;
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

// Installs `source` for the whole process while it lives; nothing else may be installed meanwhile.
class ScopedSource {
  public:
    explicit ScopedSource(Source& source);
    ~ScopedSource();
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;

  private:
    Source* previous_;
};

}  // namespace HostClock

}  // namespace duvela
