// Whether accepting phones may start now, or must wait for an engine that is still stopping or
// stopped a moment ago: a new listener right after the old one let go of its port and display
// would race the old teardown. The one place of the start gap; the model asks it before every
// start and again after every deferral.
#pragma once

#include <chrono>
#include <optional>

namespace duvela::AcceptStartPolicy {

using Date = std::chrono::system_clock::time_point;

// Least time between the end of an engine stop and a new start, seconds.
inline constexpr double minimumGap = 0.3;

struct Decision {
    enum class Kind { after, now, afterStop };
    Kind kind = Kind::now;
    double seconds = 0;  // for `after`

    static Decision after(double seconds) { return {Kind::after, seconds}; }
    static Decision now() { return {Kind::now, 0}; }
    static Decision afterStop() { return {Kind::afterStop, 0}; }

    // `after` compares its seconds by value, so a not-a-number delay equals nothing.
    friend bool operator==(const Decision& a, const Decision& b) {
        if (a.kind != b.kind) return false;
        return a.kind != Kind::after || a.seconds == b.seconds;
    }
};

Decision decide(bool engineStopping, std::optional<Date> lastStop, Date now);

}  // namespace duvela::AcceptStartPolicy
