/*
 * Derives the battery and heat notice anew from the values given, keeping no earlier state.
 */
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"

#include <cmath>

namespace duvela {

ReceiverDeviceNotice ReceiverDeviceNotice::make(std::optional<double> level,
                                                std::optional<bool> charging,
                                                std::optional<std::string_view> thermal) {
    ReceiverDeviceNotice notice;
    if (level && std::isfinite(*level) && *level >= 0 && charging != true) {
        const auto percent = static_cast<std::int64_t>(std::round(*level * 100));
        // The unrounded level decides, not the percentage: 0.104 shows as 10 percent but is low,
        // not critical. The small tolerance keeps rounding errors at the limits from changing the
        // case.
        if (*level <= criticalLevel + 1e-9)
            notice.battery = {BatteryCase::critical, percent};
        else if (*level <= lowLevel + 1e-9)
            notice.battery = {BatteryCase::low, percent};
    }
    notice.hot = thermal == "serious" || thermal == "critical";
    return notice;
}

}  // namespace duvela
