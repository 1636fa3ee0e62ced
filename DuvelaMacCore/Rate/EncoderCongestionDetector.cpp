/*
 * Compares each second's median encode time with the lowest one seen at the current picture size
 * and also asks for enough skipped frames. Runs of busy or calm seconds then flip the verdict, and
 * update returns a Change only in the second it flips.
 */
#include "DuvelaMacCore/Rate/EncoderCongestionDetector.h"

#include <algorithm>
#include <limits>

namespace duvela {

namespace {

// Stops at the maximum, since signed overflow is undefined.
void increment(std::int64_t& run) {
    if (run < std::numeric_limits<std::int64_t>::max()) ++run;
}

}  // namespace

EncoderCongestionDetector::EncoderCongestionDetector(const Settings& settings)
    : settings_(settings) {
    settings_.beginSeconds = std::max<std::int64_t>(settings_.beginSeconds, 1);
    settings_.endSeconds = std::max<std::int64_t>(settings_.endSeconds, 1);
}

void EncoderCongestionDetector::reset() {
    *this = EncoderCongestionDetector(settings_);
}

double EncoderCongestionDetector::rescaleBaseline(std::int64_t oldPixels, std::int64_t newPixels,
                                                  double baseline) {
    if (oldPixels <= 0 || newPixels <= 0) return baseline;
    return baseline * static_cast<double>(newPixels) / static_cast<double>(oldPixels);
}

std::int64_t EncoderCongestionDetector::skipThreshold(std::int64_t minimumSkipped,
                                                      std::int64_t rate) {
    // The threshold grows with the rate but never falls below its 60 fps value: 5 becomes 10 at
    // 120, 7 at 90 by integer division, and stays 5 at 30.
    return minimumSkipped * std::max<std::int64_t>(rate, 60) / 60;
}

std::optional<EncoderCongestionDetector::Change> EncoderCongestionDetector::update(
    std::optional<double> medianMs, std::int64_t skippedFrames, bool active,
    std::optional<std::int64_t> pixels, std::int64_t rate) {
    if (pixels) {
        if (baselinePixels_ && *baselinePixels_ != *pixels) {
            // While busy the verdict must survive a resize, so the standard is carried over in
            // proportion; while calm a fresh baseline at the new size is more accurate.
            if (busy_) {
                if (baselineMs_)
                    baselineMs_ = rescaleBaseline(*baselinePixels_, *pixels, *baselineMs_);
            } else {
                baselineMs_.reset();
            }
        }
        baselinePixels_ = pixels;
    }

    const std::int64_t threshold = skipThreshold(settings_.minimumSkipped, rate);

    // Inactivity ends a busy verdict at once, without waiting for endSeconds.
    if (!active) {
        busyRun_ = 0;
        calmRun_ = 0;
        if (!busy_) return std::nullopt;
        busy_ = false;
        return Change::ended;
    }

    bool busySecond = false;
    if (medianMs && *medianMs > 0) {
        // The baseline only sinks until a resize or reset. With the defaults, a baseline of 8 ms
        // needs a median of 24 ms, while one of 5 ms needs 20 because minimumMs then rules.
        baselineMs_ = baselineMs_ ? std::min(*medianMs, *baselineMs_) : *medianMs;
        busySecond = *medianMs >= settings_.minimumMs &&
                     *medianMs >= *baselineMs_ * settings_.factor && skippedFrames >= threshold;
    } else {
        // Without an encode time the skipped frames decide alone, and only when they say busy.
        if (skippedFrames < threshold) return std::nullopt;
        busySecond = true;
    }

    if (busySecond) {
        increment(busyRun_);
        calmRun_ = 0;
        if (!busy_ && busyRun_ >= settings_.beginSeconds) {
            busy_ = true;
            return Change::began;
        }
    } else {
        // One calm second clears the busy run; a second that returned early above for lack of an
        // encode time breaks neither run.
        increment(calmRun_);
        busyRun_ = 0;
        if (busy_ && calmRun_ >= settings_.endSeconds) {
            busy_ = false;
            return Change::ended;
        }
    }
    return std::nullopt;
}

}  // namespace duvela
