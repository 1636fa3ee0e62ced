/*
 * Feeds the engine's facts to the output-rate policy, turns its decision into a choice, and writes
 * that choice with the facts behind it as a record. Both steps filter the measured rate the same
 * way, so the record shows the rate the policy was given.
 */
#include "DuvelaMacCore/Engine/OutputRateRules.h"

#include <cmath>

#include "DuvelaMacCore/Rate/OutputRatePolicy.h"

namespace duvela::OutputRateRules {

namespace {

// A rate of 0, a negative one, NaN or infinity counts as not measured.
std::optional<double> validRate(std::optional<double> hz) {
    if (hz && std::isfinite(*hz) && *hz > 0) return hz;
    return std::nullopt;
}

}  // namespace

Choice choose(const Facts& f) {
    OutputRatePolicy::Inputs in;
    in.receiverSupportsHighRate = f.supportsHighRate;
    // An absent setting compares unequal to true and so becomes false.
    in.receiverAllowsHighRate = f.smooth == true;
    in.receiverLowPower = f.lowPower == true;
    in.displayRefreshHz = validRate(f.actualHz);
    in.macLowPower = f.macLowPower;
    in.fallbackRefreshHz = f.requestedHz;
    in.receiverHot = f.receiverHot;
    in.encoderBusy = f.encoderBusy;
    in.macHot = f.macHot;
    const auto decision = OutputRatePolicy::decide(in);
    Choice choice{decision.fps, decision.captureLimit, std::nullopt};
    // Without a reason the limit stays empty, and the record's reason is then an empty value.
    if (decision.reason)
        choice.limit = outputLimitFrom(*decision.reason, f.chainNote, f.configuredRefreshHz > 60.0);
    return choice;
}

RecordFields outputFpsRecord(const Choice& choice, std::int64_t fromFps, const Facts& f,
                             std::string_view macThermal) {
    const auto actual = validRate(f.actualHz);
    return {
        {"fps", choice.fps},
        {"from", fromFps},
        {"display_hz", actual ? JSONValue(*actual) : JSONValue()},
        {"requested_hz", f.requestedHz},
        {"capture_limit", choice.captureLimit ? JSONValue(*choice.captureLimit) : JSONValue()},
        {"receiver_smooth", f.smooth},
        {"receiver_low_power", f.lowPower},
        {"reason", choice.limit ? JSONValue(json::enumName(*choice.limit)) : JSONValue()},
        {"mac_low_power", f.macLowPower},
        {"receiver_hot", f.receiverHot},
        {"mac_hot", f.macHot},
        {"mac_thermal", std::string(macThermal)},
        {"encoder_busy", f.encoderBusy},
    };
}

}  // namespace duvela::OutputRateRules
