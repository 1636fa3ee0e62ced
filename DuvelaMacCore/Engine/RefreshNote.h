// Why the virtual display runs below the refresh rate the user asked for: low power keeps it at
// 60 Hz, or the higher rate failed and 60 Hz was used instead. Shown by the interface.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

enum class RefreshNote { lowPower, fallback };

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::RefreshNote> {
    using E = duvela::RefreshNote;
    static constexpr std::array<std::pair<E, std::string_view>, 2> names = {{
        {E::lowPower, "lowPower"},
        {E::fallback, "fallback"},
    }};
};
