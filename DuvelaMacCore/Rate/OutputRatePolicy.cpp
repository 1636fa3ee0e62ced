/*
 * Picks 120 frames a second only when no fact speaks against it, otherwise 60 with the first
 * reason found. The order of the checks decides which reason is reported when several hold: the
 * receiver's support and setting come first, then the display, then power, heat and load. The
 * other functions derive the capture limit and stream count and compare old values with new ones.
 */
#include "DuvelaMacCore/Rate/OutputRatePolicy.h"

#include <cmath>

namespace duvela {

OutputRatePolicy::Decision OutputRatePolicy::decide(const Inputs& in) {
    using enum LimitReason;
    const bool refreshUsable =
        in.displayRefreshHz && std::isfinite(*in.displayRefreshHz) && *in.displayRefreshHz > 0;
    const auto lowered = [](LimitReason reason, double refreshHz) {
        return Decision{standardRate, captureLimit(standardRate, refreshHz), reason};
    };

    // Without a usable refresh rate the result is the standard rate; the fallback only feeds the
    // capture limit.
    if (!refreshUsable) {
        if (!in.receiverSupportsHighRate) return lowered(receiverUnsupported, in.fallbackRefreshHz);
        if (!in.receiverAllowsHighRate) return lowered(receiverSetting, in.fallbackRefreshHz);
        return lowered(display, in.fallbackRefreshHz);
    }
    const double refresh = *in.displayRefreshHz;
    if (!in.receiverSupportsHighRate) return lowered(receiverUnsupported, refresh);
    if (!in.receiverAllowsHighRate) return lowered(receiverSetting, refresh);
    // Half a hertz of slack lets a display that reports 119.88 Hz count as 120.
    if (refresh < 119.5) return lowered(display, refresh);
    if (in.macLowPower) return lowered(macLowPower, refresh);
    if (in.macHot) return lowered(macHot, refresh);
    if (in.receiverLowPower) return lowered(receiverLowPower, refresh);
    if (in.receiverHot) return lowered(receiverHot, refresh);
    if (in.encoderBusy) return lowered(macBusy, refresh);
    return Decision{highRate, captureLimit(highRate, refresh), std::nullopt};
}

std::optional<std::int64_t> OutputRatePolicy::captureLimit(std::int64_t rate, double refreshHz) {
    // A 120 Hz display at rate 60 needs the limit 60; one at 60.3 Hz needs none.
    if (refreshHz > static_cast<double>(rate) + 0.5) return rate;
    return std::nullopt;
}

std::optional<std::optional<std::int64_t>> OutputRatePolicy::limitChange(
    std::optional<std::int64_t> wanted, std::optional<std::int64_t> current) {
    // The outer optional tells whether to act: going from 60 to no limit returns a set outer value
    // with an empty one inside.
    if (wanted == current) return std::nullopt;
    return wanted;
}

bool OutputRatePolicy::refreshDiffers(std::optional<double> a, std::optional<double> b) {
    if (!a && !b) return false;
    if (!a || !b) return true;
    return std::abs(*a - *b) >= 0.5;
}

std::int64_t OutputRatePolicy::streamCount(std::int64_t rate, bool receiverMultiStream,
                                           bool optionMultiStream, std::int64_t count) {
    // Above the standard rate there is a single stream, whatever both sides support.
    return rate <= standardRate && receiverMultiStream && optionMultiStream ? count : 1;
}

std::string_view OutputRatePolicy::text(LimitReason reason) {
    return json::enumName(reason);
}

std::optional<OutputRatePolicy::LimitReason> OutputRatePolicy::reasonFromText(
    std::string_view text) {
    return json::enumFromName<LimitReason>(text);
}

}  // namespace duvela
