// The sender pipeline's units of time, shared by its source files.
#pragma once

#include <cstdint>

#include "Platform/Capture/CaptureService.h"

namespace duvela::SenderPipelineTimes {

constexpr std::uint64_t msNs = 1'000'000;

inline double ms(std::uint64_t ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

inline platform::MediaTime hostTime(std::uint64_t nowNs) {
    return platform::MediaTime{static_cast<long long>(nowNs), 1'000'000'000, 1, 0};
}

}  // namespace duvela::SenderPipelineTimes
