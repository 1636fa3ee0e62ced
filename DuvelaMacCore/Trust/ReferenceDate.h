// A wall-clock instant as seconds since 2001-01-01 00:00:00 UTC, with a fraction: the date form of
// the stored paired-device list. Compared exactly.
#pragma once

#include <chrono>
#include <compare>

namespace duvela {

struct ReferenceDate {
    // 2001-01-01 00:00:00 UTC in seconds since 1970-01-01.
    static constexpr double unixOffset = 978'307'200.0;

    double seconds = 0;

    static ReferenceDate now() {
        const auto sinceUnix =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
        return ReferenceDate{sinceUnix.count() - unixOffset};
    }

    auto operator<=>(const ReferenceDate&) const = default;
};

}  // namespace duvela
