/*
 * Runs a repeating look at the process footprint on a queue and hands freed memory back once a
 * rise has levelled off. The baseline, the previous reading and the peak live inside the timer's
 * closure, so they last as long as the task does. The returned object holds just the timer.
 */
#include "DuvelaCommon/FreedMemoryReturn.h"

#include <algorithm>

#include "DuvelaCommon/CPUSampler.h"
#include "Platform/Runtime/FreedMemory.h"

namespace duvela {

// With a 16 MiB threshold, left 40, peak 60, before 50 and now 51: 60 >= 56 and 51 <= 52, so
// memory goes back. The threshold is added to `left`, not subtracted from the reading, because
// unsigned subtraction would wrap for a footprint below it.
bool FreedMemoryReturn::shouldGiveBack(std::size_t now, std::size_t before, std::size_t left,
                                       std::size_t peak, std::size_t thresholdBytes) {
    // Pages come and go by a few while nothing happens: growth under an eighth of the threshold
    // is none.
    return std::max(now, peak) >= left + thresholdBytes && now <= before + thresholdBytes / 8;
}

std::unique_ptr<FreedMemoryReturn> FreedMemoryReturn::start(std::shared_ptr<platform::Queue> queue,
                                                            Options options) {
    if (!options.footprint) {
        options.footprint = []() -> std::optional<std::size_t> {
            const auto mb = ProcessMemory::footprintMB();
            if (!mb) return std::nullopt;
            return static_cast<std::size_t>(*mb * 1'048'576.0);
        };
    }
    if (!options.giveBack) options.giveBack = platform::returnFreedMemory;
    // Only the timer's task touches what the looks remember.
    auto look = [options, before = std::optional<std::size_t>(), left = std::size_t{0},
                 peak = std::size_t{0}]() mutable {
        const auto now = options.footprint();
        if (!now) return;
        const bool giveBack =
            before && shouldGiveBack(*now, *before, left, peak, options.thresholdBytes);
        // Stored after the decision, which needs the older reading; the first look has none and so
        // never gives back.
        before = now;
        peak = std::max(peak, *now);
        if (!giveBack) return;
        options.giveBack();
        // Measured again because the give-back may have changed the footprint; the earlier reading
        // stands in when this one fails.
        left = options.footprint().value_or(*now);
        // Restarting the peak here means another full threshold of growth is needed before the
        // next give-back.
        before = peak = left;
    };
    auto timer = queue->postRepeating(options.intervalNs, options.intervalNs, std::move(look));
    return std::unique_ptr<FreedMemoryReturn>(new FreedMemoryReturn(std::move(timer)));
}

FreedMemoryReturn::FreedMemoryReturn(platform::Timer timer) : timer_(std::move(timer)) {}

FreedMemoryReturn::~FreedMemoryReturn() {
    timer_.cancel();
}

}  // namespace duvela
