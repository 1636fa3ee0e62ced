/*
 * Works out, from its arguments alone, which refresh rate a display should run at and whether a
 * running one has to change. The result of effective() is the plan that difference() and
 * idleTarget() take. Rates are compared through differs(), so its tolerance governs rebuilds and
 * kept measurements alike.
 */
#include "DuvelaMacCore/Engine/RefreshPlan.h"

#include <algorithm>
#include <cmath>

namespace duvela::RefreshPlan {

EffectiveRefresh effective(double configuredHz, bool fallback, bool lowPowerMode) {
    if (configuredHz <= standardHz) return {std::nullopt, configuredHz};
    if (fallback) return {RefreshNote::fallback, standardHz};
    if (lowPowerMode) return {RefreshNote::lowPower, standardHz};
    return {std::nullopt, configuredHz};
}

RefreshPlanDifference difference(double currentHz, std::optional<RefreshNote> chainNote,
                                 const EffectiveRefresh& planned) {
    if (!differs(currentHz, planned.hz)) return RefreshPlanDifference::same;
    if (planned.note == RefreshNote::lowPower && currentHz > planned.hz)
        return RefreshPlanDifference::manualOnly;
    // A chain held at 60 by low power, with 120 planned now, is not rebuilt on arrival.
    if (chainNote == RefreshNote::lowPower && !planned.note && planned.hz > currentHz)
        return RefreshPlanDifference::manualOnly;
    return RefreshPlanDifference::rebuildOnArrival;
}

bool takesMeasurement(std::optional<double> keptHz, double measuredHz) {
    if (!std::isfinite(measuredHz) || measuredHz <= 0) return false;
    return !keptHz || differs(*keptHz, measuredHz);
}

double idleTarget(const EffectiveRefresh& effective, bool idle) {
    return idle ? std::min(effective.hz, standardHz) : effective.hz;
}

bool differs(double currentHz, double targetHz) {
    // The negated less-than makes a NaN rate count as different; 59.6 matches 60, while 59.5 does
    // not.
    return !(std::abs(currentHz - targetHz) < toleranceHz);
}

}  // namespace duvela::RefreshPlan
