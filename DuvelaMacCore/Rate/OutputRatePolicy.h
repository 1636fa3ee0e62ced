// Chooses the frame rate the Mac streams at (60 or 120), the limit the capture must keep to, and
// why the rate was lowered. Pure decisions: the display share engine gathers the facts on its main
// thread, evaluates them whenever one changes and applies the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct OutputRatePolicy {
    enum class LimitReason {
        receiverUnsupported,
        receiverSetting,
        display,
        macLowPower,
        macHot,
        receiverLowPower,
        receiverHot,
        macBusy,
    };

    struct Decision {
        std::int64_t fps = standardRate;
        std::optional<std::int64_t> captureLimit;
        std::optional<LimitReason> reason;

        bool operator==(const Decision&) const = default;
    };

    // The facts of one decision, in the order they are weighed against each other.
    struct Inputs {
        bool receiverSupportsHighRate = false;  // the phone announced "highFrameRate"
        bool receiverAllowsHighRate = false;    // the phone's own setting
        bool receiverLowPower = false;
        std::optional<double> displayRefreshHz;
        bool macLowPower = false;
        double fallbackRefreshHz = 60.0;  // stands in for an unknown display refresh rate
        bool receiverHot = false;         // the phone's heat hold
        bool encoderBusy = false;         // the encoder busy hold
        bool macHot = false;              // the Mac's heat hold
    };

    static constexpr std::int64_t standardRate = 60;
    static constexpr std::int64_t highRate = 120;

    static Decision decide(const Inputs& inputs);
    static std::optional<std::int64_t> captureLimit(std::int64_t rate, double refreshHz);
    // Nothing when the capturer already has the wanted limit; otherwise the limit to set, which
    // may be "no limit".
    static std::optional<std::optional<std::int64_t>> limitChange(
        std::optional<std::int64_t> wanted, std::optional<std::int64_t> current);
    static bool refreshDiffers(std::optional<double> a, std::optional<double> b);
    static std::int64_t streamCount(std::int64_t rate, bool receiverMultiStream,
                                    bool optionMultiStream, std::int64_t count);

    static std::string_view text(LimitReason reason);
    static std::optional<LimitReason> reasonFromText(std::string_view text);
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::OutputRatePolicy::LimitReason> {
    using R = duvela::OutputRatePolicy::LimitReason;
    static constexpr std::array<std::pair<R, std::string_view>, 8> names{{
        {R::receiverUnsupported, "receiverUnsupported"},
        {R::receiverSetting, "receiverSetting"},
        {R::display, "display"},
        {R::macLowPower, "macLowPower"},
        {R::macHot, "macHot"},
        {R::receiverLowPower, "receiverLowPower"},
        {R::receiverHot, "receiverHot"},
        {R::macBusy, "macBusy"},
    }};
};
