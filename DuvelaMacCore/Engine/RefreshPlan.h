// The refresh rate of the virtual display: the rate in effect for a configured one (low power and
// an earlier failure keep it at 60 Hz), how a running chain differs from what the setting would
// build now, the measured rate worth recording, and the lower rate while nobody watches. Pure
// rules on the engine's facts.
#pragma once

#include <optional>

#include "DuvelaMacCore/Engine/RefreshNote.h"

namespace duvela {

enum class RefreshPlanDifference { same, rebuildOnArrival, manualOnly };

struct EffectiveRefresh {
    std::optional<RefreshNote> note;
    double hz = 60;
    friend bool operator==(const EffectiveRefresh&, const EffectiveRefresh&) = default;
};

namespace RefreshPlan {

inline constexpr double standardHz = 60.0;
inline constexpr double toleranceHz = 0.5;

// `configuredHz` is the setting; `fallback`: building above 60 Hz failed before.
EffectiveRefresh effective(double configuredHz, bool fallback, bool lowPowerMode);

// The chain runs at `currentHz` with `chainNote`; `planned` is what the setting gives now.
RefreshPlanDifference difference(double currentHz, std::optional<RefreshNote> chainNote,
                                 const EffectiveRefresh& planned);

// A measurement of the display's rate worth keeping: a positive finite rate that moved by
// 0.5 Hz or more from the one kept.
bool takesMeasurement(std::optional<double> keptHz, double measuredHz);

// The rate to run at: the effective one, at most 60 Hz while nobody watches (the phone lingers
// or the user paused).
double idleTarget(const EffectiveRefresh& effective, bool idle);
// Whether the display must be switched to reach `targetHz`.
bool differs(double currentHz, double targetHz);

}  // namespace RefreshPlan

}  // namespace duvela
