/*
 * Stamps each front-application change with the host clock and then notifies the handler, so a
 * handler that asks for the elapsed time already sees the new change.
 */
#include "DuvelaMacCore/Input/FrontAppChangeWatch.h"

#include "DuvelaCommon/HostClock.h"

namespace duvela {

namespace {
// The base constructor is protected and std::make_shared cannot reach it; this derived type can.
struct Constructible : FrontAppChangeWatch {};
}  // namespace

std::shared_ptr<FrontAppChangeWatch> FrontAppChangeWatch::make() {
    return std::make_shared<Constructible>();
}

std::shared_ptr<FrontAppChangeWatch> FrontAppChangeWatch::shared() {
    static const std::shared_ptr<FrontAppChangeWatch> instance = make();
    return instance;
}

void FrontAppChangeWatch::start(platform::InputService& service) {
    if (started_.exchange(true)) return;
    // The weak capture keeps the observer from extending the watch's life.
    service.setFrontApplicationObserver([weak = weak_from_this()] {
        if (auto watch = weak.lock()) watch->noteChange();
    });
}

void FrontAppChangeWatch::noteChange() {
    lastNs_.set(HostClock::nowNs());
    onChange.fire({});
}

std::optional<double> FrontAppChangeWatch::secondsSinceChange() const {
    const std::uint64_t now = HostClock::nowNs();
    const auto last = lastNs_.get();
    // The subtraction is unsigned and would wrap for a later stamp.
    if (!last || *last > now) return std::nullopt;
    return static_cast<double>(now - *last) / 1e9;
}

}  // namespace duvela
