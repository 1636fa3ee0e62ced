// The source behind the program's monotonic clock (`HostClock`). Normally nothing is installed and
// the clock reads CLOCK_MONOTONIC; a test installs a virtual clock (`ManualClock`) for the whole
// process so that deadlines and log times follow the time it advances.
#pragma once

#include <cstdint>

namespace duvela::platform {

class ClockSource {
  public:
    virtual ~ClockSource() = default;
    virtual std::uint64_t nowNs() = 0;
    // Returns once nowNs() has reached the deadline; a virtual clock may simply jump to it.
    virtual void waitUntil(std::uint64_t deadlineNs) = 0;
};

// The installed source, or null for the system's monotonic clock.
ClockSource* installedClockSource();

// Installs `source` while it lives, restoring the previous one afterwards.
class ScopedClockSource {
  public:
    explicit ScopedClockSource(ClockSource& source);
    ~ScopedClockSource();
    ScopedClockSource(const ScopedClockSource&) = delete;
    ScopedClockSource& operator=(const ScopedClockSource&) = delete;

  private:
    ClockSource* previous_;
};

}  // namespace duvela::platform
