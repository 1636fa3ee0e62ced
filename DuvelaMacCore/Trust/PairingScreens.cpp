/*
 * Tracks the pairing screens and tells the caller through Effects what to start, stop or clear.
 * open and close keep the screens by name, while reveal and endReveal move the generation on.
 * hideIfDue and canRefreshToken act only for the current generation.
 */
#include "DuvelaMacCore/Trust/PairingScreens.h"

namespace duvela {

bool PairingScreens::endReveal() {
    ++revealGeneration;
    hideAt.reset();
    const bool wasShown = qrShown;
    qrShown = false;
    return wasShown;
}

PairingScreens::Effects PairingScreens::open(const std::string& name) {
    // Reset only for the first screen; opening a second one leaves it as it is.
    if (viewers.empty()) autoRetried = false;
    viewers.insert(name);
    return Effects{.startServer = true};
}

PairingScreens::Effects PairingScreens::close(const std::string& name) {
    viewers.erase(name);
    if (!viewers.empty()) return {};
    return closeAll();
}

PairingScreens::Effects PairingScreens::closeAll() {
    viewers.clear();
    Effects effects{.stopServer = true, .clearProgress = true};
    effects.qrHidden = endReveal();
    expired = false;
    return effects;
}

std::int64_t PairingScreens::reveal(std::uint64_t nowNs, std::uint64_t durationNs) {
    qrShown = true;
    ++revealGeneration;
    hideAt = nowNs + durationNs;
    return revealGeneration;
}

bool PairingScreens::hide() {
    return endReveal();
}

bool PairingScreens::hideIfDue(std::int64_t generation, std::uint64_t nowNs) {
    // A timer from an earlier reveal fails the generation test: after a second reveal the count is
    // 2, and the timer holding 1 does nothing.
    if (!qrShown || generation != revealGeneration || !hideAt || nowNs < *hideAt) return false;
    qrShown = false;
    hideAt.reset();
    return true;
}

std::optional<PairingScreens::Effects> PairingScreens::expire(bool evenWithoutViewers) {
    // Gives nothing a second time until renew or closeAll clears `expired`.
    if (expired || (viewers.empty() && !evenWithoutViewers)) return std::nullopt;
    expired = true;
    Effects effects{.stopServer = true};
    effects.qrHidden = endReveal();
    return effects;
}

PairingScreens::Effects PairingScreens::renew() {
    expired = false;
    return Effects{.startServer = true, .clearProgress = true};
}

bool PairingScreens::canRefreshToken(std::int64_t generation, bool busy, bool granting) const {
    return !qrShown && generation == revealGeneration && !viewers.empty() && !busy && !granting;
}

}  // namespace duvela
