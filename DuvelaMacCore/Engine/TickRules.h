// The decisions the one-second tick takes from a second's figures: whether the encoder became
// unavailable or available again, how blank capture counts towards the "captureBlank" pause, and
// whether a measured refresh rate that differs from the requested one is logged. Pure rules; the
// tick applies them.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

namespace TickRules {

// Three failed re-creations of the encoder make it unavailable.
inline constexpr std::int64_t unavailableAfterFailures = 3;

// The encoder's availability changed: true when it became unavailable, false when it is back;
// none when it is as before (`wasUnavailable`: a stop time is shown).
std::optional<bool> encoderAvailabilityChange(std::int64_t resizeFailures, bool wasUnavailable);

// A keepalive goes out while no video flows: no capture callbacks, a user pause, or no encoder.
bool needsKeepalive(std::int64_t callbacks, bool userPaused, std::int64_t resizeFailures);

struct BlankStep {
    std::int64_t blankSeconds = 0;
    bool addCaptureBlank = false;
    bool removeCaptureBlank = false;  // and force a key frame
    friend bool operator==(const BlankStep&, const BlankStep&) = default;
};
// Two seconds with only blank or suspended frames pause the stream; the first complete frame
// ends the pause. Seconds during a capture reconfiguration neither count nor reset.
BlankStep blankCapture(std::int64_t complete, std::int64_t blankish, bool reconfiguring,
                       std::int64_t blankSeconds, bool captureBlankPresent);

struct RefreshCheck {
    std::optional<double> lastMismatch;  // the value to keep afterwards
    bool log = false;                    // "display_refresh_mismatch"
    friend bool operator==(const RefreshCheck&, const RefreshCheck&) = default;
};
// A measured rate 0.5 Hz or more away from the requested one is logged once until it changes or
// matches again.
RefreshCheck refreshCheck(double measuredHz, double requestedHz,
                          std::optional<double> lastMismatch);

}  // namespace TickRules

}  // namespace duvela
