// Process CPU load between two readings, for the engine's per-second statistics. A value owned by
// one component, kept on one thread or under its owner's lock.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct CPUSampler {
    double lastCPU = 0;
    std::uint64_t lastWallNs = 0;

    CPUSampler();

    // Percent of one core since the previous reading (above 100 with several busy cores); none
    // when no wall time has passed. The reading is stored either way.
    std::optional<double> sample();

    static double processCPUSeconds();
    static std::optional<double> percent(double cpuSeconds, double wallSeconds);
};

namespace ProcessMemory {

// Memory the process keeps resident or swapped on its own account (anonymous and shared memory
// plus swap), in mebibytes; none when the kernel does not tell.
std::optional<double> footprintMB();

}  // namespace ProcessMemory

}  // namespace duvela
