// Why the phone is sent fewer frames than it could show, as the interface and the phone's session
// settings name it. Made from the output-rate policy's reason; the policy's "display" reason is
// told apart here by what the user asked for and why the display runs slower.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "DuvelaMacCore/Engine/RefreshNote.h"
#include "DuvelaMacCore/Rate/OutputRatePolicy.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

enum class OutputLimit {
    receiverUnsupported,
    receiverSetting,
    macSetting,
    macDisplay,
    macLowPower,
    macHot,
    receiverLowPower,
    receiverHot,
    macBusy,
};

// `requestedAbove60`: the configured display refresh is above 60 Hz.
OutputLimit outputLimitFrom(OutputRatePolicy::LimitReason reason, std::optional<RefreshNote> note,
                            bool requestedAbove60);

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::OutputLimit> {
    using E = duvela::OutputLimit;
    static constexpr std::array<std::pair<E, std::string_view>, 9> names = {{
        {E::receiverUnsupported, "receiverUnsupported"},
        {E::receiverSetting, "receiverSetting"},
        {E::macSetting, "macSetting"},
        {E::macDisplay, "macDisplay"},
        {E::macLowPower, "macLowPower"},
        {E::macHot, "macHot"},
        {E::receiverLowPower, "receiverLowPower"},
        {E::receiverHot, "receiverHot"},
        {E::macBusy, "macBusy"},
    }};
};
