// Follows the permission to post pointer and keyboard events after the user was sent to grant it:
// for up to 600 s the model polls the permission, and this value says what changed, whether the
// program must be reopened before the grant takes effect, and when to stop polling. A plain value.
#pragma once

#include <chrono>
#include <optional>

namespace duvela {

struct PointerAccessWatch {
    using Date = std::chrono::system_clock::time_point;
    static constexpr std::chrono::seconds watchSeconds{600};

    struct Reading {
        bool post = false;  // events may be posted
        bool ax = false;    // trusted for accessibility (asked without a prompt)
        friend bool operator==(const Reading&, const Reading&) = default;
    };
    struct Observation {
        bool permitted = false;
        // Trusted, yet events still cannot be posted: the grant takes effect after reopening.
        bool needsRelaunch = false;
        bool logChange = false;
        bool keepWatching = false;
        friend bool operator==(const Observation&, const Observation&) = default;
    };

    std::optional<Reading> last;
    std::optional<Date> watchUntil;

    // Starts (or restarts) the 600 s unless posting is already known to work.
    void begin(Date now);
    void stop() { watchUntil.reset(); }
    bool isWatching() const { return watchUntil.has_value(); }
    Observation observe(bool post, bool ax, Date now);

    friend bool operator==(const PointerAccessWatch&, const PointerAccessWatch&) = default;
};

}  // namespace duvela
