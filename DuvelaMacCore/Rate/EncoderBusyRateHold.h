// Keeps the frame rate at 60 after the encoder was found busy, until encoding has been calm for
// 30 active seconds: a short calm spell between busy ones must not send the rate back to 120.
// Fed once a second by the display share engine on its main thread, after the detector.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct EncoderBusyRateHold {
    static constexpr std::int64_t releaseSeconds = 30;
    static constexpr double calmFactor = 1.5;  // a median up to this multiple of the baseline

    bool holding = false;
    std::optional<double> baselineMs;
    std::optional<std::int64_t> baselinePixels;
    std::int64_t calmRun = 0;

    // Returns whether the hold is on.
    bool update(bool detectorBusy, std::optional<double> medianMs,
                std::optional<double> detectorBaselineMs, bool active,
                std::optional<std::int64_t> pixels);

    bool operator==(const EncoderBusyRateHold&) const = default;
};

}  // namespace duvela
