// Keeps a heat reason alive for a while after the last hot reading, so that a device hovering at
// the edge of "serious" does not flip the frame rate every second. The engine keeps one for the
// phone and one for the Mac, on its main thread, and passes the time in.
#pragma once

#include <optional>
#include <string_view>

namespace duvela {

struct ReceiverHeatHold {
    static constexpr double holdSeconds = 30.0;

    std::optional<double> lastHotAtS;

    // `thermalState` is the thermal text as reported ("nominal", "fair", "serious", "critical",
    // "unknown"); `nowS` is a monotonic time in seconds. Returns whether the hold is on.
    bool update(std::optional<std::string_view> thermalState, double nowS);
    static bool isHot(std::optional<std::string_view> thermalState);

    bool operator==(const ReceiverHeatHold&) const = default;
};

}  // namespace duvela
