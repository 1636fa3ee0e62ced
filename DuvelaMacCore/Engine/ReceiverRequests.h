// Small rules behind the phone's requests: the pointer scale from its geometry, the placement a
// phone asks for by naming the side the machine stands on, and the pointer-denied notice that is
// renewed at most every 5 seconds. Pure functions.
#pragma once

#include <chrono>
#include <optional>

#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/MacSide.h"

namespace duvela {

namespace ReceiverRequests {

// Points of this machine per point of the phone: the mode's width over the usable width in the
// phone's points. None without a mode or a usable geometry, or when the result is not a finite
// positive number.
std::optional<double> pointerScale(const std::optional<LogicalSize>& mode,
                                   const std::optional<DisplayGeometryMessage>& geometry);

// The phone names the side of its display where this machine stands; the virtual display goes to
// the other side of the main display. Above, below or nothing leave the placement alone.
std::optional<PhonePlacement> placementForMacSide(std::optional<MacSide> macSide);

// Whether a pointer-denied report renews the notice: none shown, or the last at least 5 s ago.
bool renewsPointerDenied(std::optional<std::chrono::system_clock::time_point> last,
                         std::chrono::system_clock::time_point now);

}  // namespace ReceiverRequests

}  // namespace duvela
