// Whether the phone's pointer input reaches the Mac, as the session settings report it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

enum class PointerInputState { ready, off, needsPermission };

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::PointerInputState> {
    using E = duvela::PointerInputState;
    static constexpr std::array<std::pair<E, std::string_view>, 3> names = {{
        {E::ready, "ready"},
        {E::off, "off"},
        {E::needsPermission, "needsPermission"},
    }};
};
