// The time stamp of pointer and keyboard input and the staleness test the Mac applies to it: the
// phone estimates the Mac's monotonic clock when input is made, and the Mac drops input older
// than one second plus the estimate's error (at most 250 ms). Times on the Mac side are
// monotonic nanoseconds (the host clock), passed in as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/ClockSync.h"

namespace duvela {

struct InputStamp {
    double sentAtMacMs = 0;   // the Mac's monotonic clock in ms, one decimal place
    double clockErrorMs = 0;  // half the round trip of the clock sample used, rounded up
    bool operator==(const InputStamp&) const = default;
};

namespace InputFreshness {

inline constexpr double baseMs = 1000.0;
inline constexpr double maxClockErrorMs = 250.0;
inline constexpr double offsetSlackMs = 20.0;

// The phone's stamp for input made at `phoneNowNs`: nothing unless the Mac listed
// "inputFreshness", the best clock sample's half round trip is at most 250 ms, and the newest
// sample's offset agrees with the best one's within their round trips plus 20 ms.
std::optional<InputStamp> stamp(const std::optional<std::vector<std::string>>& macFeatures,
                                const ClockSync& clock, std::uint64_t phoneNowNs);

// The age of a stamp at `macNowNs`; nothing when there is no finite stamp.
std::optional<double> ageMs(std::optional<double> sentAtMacMs, std::uint64_t macNowNs);

// Input without a finite stamp is never stale; an age equal to the limit is still fresh.
bool isStale(std::optional<double> sentAtMacMs, std::optional<double> clockErrorMs,
             std::uint64_t macNowNs);

}  // namespace InputFreshness

}  // namespace duvela
