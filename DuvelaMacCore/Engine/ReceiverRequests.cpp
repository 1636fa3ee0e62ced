/*
 * Computes a pointer scale, a placement and a renewal decision from the arguments alone; an empty
 * result means there is nothing to change.
 */
#include "DuvelaMacCore/Engine/ReceiverRequests.h"

#include <cmath>

namespace duvela::ReceiverRequests {

std::optional<double> pointerScale(const std::optional<LogicalSize>& mode,
                                   const std::optional<DisplayGeometryMessage>& geometry) {
    // Writing the test as !(scale > 0) also rejects a NaN, which scale <= 0 would let through.
    if (!mode || !geometry || geometry->usableWidthPx <= 0 || !(geometry->scale > 0))
        return std::nullopt;
    const double phonePoints = static_cast<double>(geometry->usableWidthPx) / geometry->scale;
    // For example, 1170 usable pixels at scale 3 are 390 phone points, so a mode 780 wide gives a
    // pointer scale of 2.
    const double x = static_cast<double>(mode->width) / phonePoints;
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    return x;
}

std::optional<PhonePlacement> placementForMacSide(std::optional<MacSide> macSide) {
    if (macSide == MacSide::left) return PhonePlacement::right;
    if (macSide == MacSide::right) return PhonePlacement::left;
    return std::nullopt;
}

bool renewsPointerDenied(std::optional<std::chrono::system_clock::time_point> last,
                         std::chrono::system_clock::time_point now) {
    if (!last) return true;
    const auto age = now - *last;
    // A wall clock set back does not freeze the notice.
    return age < std::chrono::system_clock::duration::zero() || age >= std::chrono::seconds(5);
}

}  // namespace duvela::ReceiverRequests
