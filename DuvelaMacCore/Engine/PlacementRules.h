// The side of the phone's display on which this machine's displays lie, worked out from the
// display bounds; the one retry after a placement the display server refused; and the phone's
// screen information that is logged when it changes. Pure rules on bounds and statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "DuvelaCommon/CGRectLike.h"
#include "DuvelaCommon/JSONValue.h"
#include "DuvelaProtocol/MacSide.h"

namespace duvela {

namespace PlacementRules {

// The side along which another display touches the phone's display, else the side on which the
// main display lies; none when the main display overlaps it.
std::optional<MacSide> macSide(const CGRectLike& display, std::span<const CGRectLike> others,
                               const CGRectLike& main);

struct Placed {
    bool retry = false;    // start the one retry 2 s later
    bool retried = false;  // the engine's placementRetried afterwards
    friend bool operator==(const Placed&, const Placed&) = default;
};
// After a placement with `status` (0 = success) while a retry was or was not already started.
Placed afterPlacement(std::int32_t status, bool retried);

// The fields of "phone_screen_info" for a screen's frame and visible frame (y grows upwards in
// the screen list, as the system gives it).
LogFields screenInfoFields(const std::string& name, bool separateSpaces, const PointRect& frame,
                           const PointRect& visibleFrame);

}  // namespace PlacementRules

}  // namespace duvela
