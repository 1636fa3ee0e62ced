/*
 * Keeps one process-wide clock pointer that a scope swaps in and later puts back, so nested scopes
 * must end in reverse order.
 */
#include "Platform/Runtime/ClockSource.h"

#include <atomic>

namespace duvela::platform {

namespace {
std::atomic<ClockSource*> installed{nullptr};
}

ClockSource* installedClockSource() {
    return installed.load(std::memory_order_acquire);
}

ScopedClockSource::ScopedClockSource(ClockSource& source)
    : previous_(installed.exchange(&source, std::memory_order_acq_rel)) {}

ScopedClockSource::~ScopedClockSource() {
    installed.store(previous_, std::memory_order_release);
}

}  // namespace duvela::platform
