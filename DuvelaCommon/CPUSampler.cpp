/*
 * Measures process CPU load as a percentage of one core, and reads the process's memory cost from
 * procfs. The constructor takes the first reading, so the first sample covers the time since
 * construction. Each sample then becomes the baseline for the next one.
 */
#include "DuvelaCommon/CPUSampler.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "DuvelaCommon/HostClock.h"

namespace duvela {

CPUSampler::CPUSampler() : lastCPU(processCPUSeconds()), lastWallNs(HostClock::nowNs()) {}

double CPUSampler::processCPUSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<double>(usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_stime.tv_usec) / 1'000'000.0 +
           static_cast<double>(usage.ru_utime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec) / 1'000'000.0;
}

std::optional<double> CPUSampler::percent(double cpuSeconds, double wallSeconds) {
    // Written as a negation so that NaN is turned away too.
    if (!(wallSeconds > 0)) return std::nullopt;
    // For example, 1.5 CPU seconds over 1 wall second give 150.
    return cpuSeconds / wallSeconds * 100.0;
}

std::optional<double> CPUSampler::sample() {
    const double cpu = processCPUSeconds();
    const std::uint64_t now = HostClock::nowNs();
    const double wall = static_cast<double>(now - lastWallNs) / 1e9;
    // Kept aside because the baseline is overwritten before the result is computed; it moves on
    // even when `percent` returns none.
    const double previous = lastCPU;
    lastCPU = cpu;
    lastWallNs = now;
    return percent(cpu - previous, wall);
}

namespace ProcessMemory {

std::optional<double> footprintMB() {
    // Clean file-backed pages can be dropped by the kernel at any time; what the process really
    // costs is its anonymous and shared memory plus what was swapped out.
    std::ifstream status("/proc/self/status");
    if (!status) return std::nullopt;
    std::string line;
    double kib = 0;
    int found = 0;
    while (std::getline(status, line)) {
        for (const char* key : {"RssAnon:", "RssShmem:", "VmSwap:"}) {
            if (line.starts_with(key)) {
                // Extraction skips the padding and stops before the unit: "RssAnon:   2048 kB"
                // yields 2048.
                std::istringstream fields(line.substr(std::string_view(key).size()));
                double value = 0;
                if (fields >> value) {
                    kib += value;
                    ++found;
                }
            }
        }
    }
    // Counting the fields tells a true total of zero from a status text that has none of them.
    if (found == 0) return std::nullopt;
    return kib * 1024.0 / 1'048'576.0;
}

}  // namespace ProcessMemory

}  // namespace duvela
