/*
 * Latches on the first busy second, remembers the detector's baseline from that moment, and then
 * counts calm seconds against it until the hold can end.
 */
#include "DuvelaMacCore/Rate/EncoderBusyRateHold.h"

#include "DuvelaMacCore/Rate/EncoderCongestionDetector.h"

namespace duvela {

bool EncoderBusyRateHold::update(bool detectorBusy, std::optional<double> medianMs,
                                 std::optional<double> detectorBaselineMs, bool active,
                                 std::optional<std::int64_t> pixels) {
    if (!holding) {
        if (pixels) baselinePixels = pixels;
        if (!detectorBusy) return false;
        holding = true;
        baselineMs = detectorBaselineMs;
        calmRun = 0;
        return true;
    }

    if (pixels) {
        if (baselinePixels && *baselinePixels != *pixels) {
            // The baseline follows the picture size: 8 ms at 1,000,000 pixels becomes 16 ms at
            // 2,000,000.
            if (baselineMs)
                baselineMs = EncoderCongestionDetector::rescaleBaseline(*baselinePixels, *pixels,
                                                                        *baselineMs);
            calmRun = 0;
        }
        baselinePixels = pixels;
    }
    if (detectorBusy) {
        calmRun = 0;
        return true;
    }
    // Inactive seconds, like those without a median, leave the calm run as it is.
    if (!active) return true;
    if (medianMs && *medianMs > 0) {
        // With a baseline of 8 ms, up to 12 ms is calm; without one the median is compared with
        // itself and counts as calm.
        const double reference = baselineMs ? *baselineMs : *medianMs;
        if (*medianMs <= calmFactor * reference) {
            if (calmRun < releaseSeconds) ++calmRun;
        } else {
            calmRun = 0;
        }
    }
    if (calmRun >= releaseSeconds) {
        holding = false;
        baselineMs.reset();
        calmRun = 0;
        return false;
    }
    return true;
}

}  // namespace duvela
