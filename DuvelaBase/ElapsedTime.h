// Differences between two readings of the monotonic clock. A reading taken on one thread can be
// older than a start another thread stored a moment later, so a plain unsigned subtraction would
// wrap to centuries; every such difference saturates at zero instead.
#pragma once

#include <cstdint>

namespace duvela {

constexpr std::uint64_t elapsedNs(std::uint64_t now, std::uint64_t since) {
    return now > since ? now - since : 0;
}

constexpr double elapsedSeconds(std::uint64_t now, std::uint64_t since) {
    return static_cast<double>(elapsedNs(now, since)) / 1e9;
}

}  // namespace duvela
