// On which side of the phone's display the Mac's own displays lie, in the Mac's display
// coordinates (y grows downward, so `below` means larger y). Carried by the stream configuration
// and the session settings; the rules below are how the Mac picks the value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/RectValue.h"

namespace duvela {

enum class MacSide { left, right, above, below };

// The side of `a` on which `b` lies; nothing when they overlap in both directions.
std::optional<MacSide> macSideBetween(const RectValue& a, const RectValue& b);

struct MacSideMatch {
    std::optional<MacSide> side;
    std::size_t index = 0;  // the touching member; 0 when none touches
    bool operator==(const MacSideMatch&) const = default;
};

// The side of `r` on which a member of `others` touches it (within one point), preferring the
// longest shared edge; ties go to the earlier member, then right, left, below, above.
MacSideMatch macSideAdjacent(std::span<const RectValue> others, const RectValue& r);

// `macSideAdjacent`, or when nothing touches, `macSideBetween(r, reference)`.
std::optional<MacSide> macSideResolve(std::span<const RectValue> others, const RectValue& r,
                                      const RectValue& reference);

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::MacSide> {
    using E = duvela::MacSide;
    static constexpr std::array<std::pair<E, std::string_view>, 4> names = {{
        {E::left, "left"},
        {E::right, "right"},
        {E::above, "above"},
        {E::below, "below"},
    }};
};
