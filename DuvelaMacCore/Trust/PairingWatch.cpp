/*
 * Turns the engine's phases into the progress shown for one watched phone. `begin` chooses the
 * first state, `apply` derives the next watch from each later phase, and `timedOut` settles a
 * watch that is still waiting. None of them changes the watch it is called on, so the caller has
 * to keep the result for the next phase to build on it.
 */
#include "DuvelaMacCore/Trust/PairingWatch.h"

namespace duvela {

namespace {

using Kind = PairingProgress::Kind;
using Phase = PairingWatch::EnginePhase;

bool servesPeer(const Phase& phase) {
    return phase.kind == Phase::Kind::preparing || phase.kind == Phase::Kind::streaming;
}

bool samePeer(const std::optional<std::string>& deviceID, const Phase& phase) {
    // An absent id on either side counts as a different phone, so a peer the engine can't identify
    // shows as busy, not as connected.
    return deviceID && phase.peerDeviceID && *deviceID == *phase.peerDeviceID;
}

}  // namespace

bool PairingProgress::isPending() const {
    return kind == Kind::registered || kind == Kind::preparing || kind == Kind::stalled ||
           kind == Kind::busy;
}

PairingWatch PairingWatch::begin(const std::string& deviceID, const std::string& name,
                                 const EnginePhase& phase) {
    // When the engine already serves this very phone, the watch still starts as registered; a
    // later `apply` moves it on.
    if (servesPeer(phase) && !samePeer(deviceID, phase))
        return {deviceID, PairingProgress::busy(name, phase.peerClientName)};
    return {deviceID, PairingProgress::registered(name)};
}

PairingWatch PairingWatch::apply(const EnginePhase& phase) const {
    const std::string& name = progress.name;
    const bool pending = progress.isPending();
    PairingWatch next = *this;
    switch (phase.kind) {
        case Phase::Kind::streaming:
            // The watched phone's own stream gives connected from any state, even failed; another
            // phone's stream replaces only a pending state, so connected stays.
            if (samePeer(deviceID, phase))
                next.progress = PairingProgress::connected(name);
            else if (pending)
                next.progress = PairingProgress::busy(name, phase.peerClientName);
            break;
        case Phase::Kind::preparing:
            if (!pending) break;
            next.progress = samePeer(deviceID, phase)
                                ? PairingProgress::preparing(name)
                                : PairingProgress::busy(name, phase.peerClientName);
            break;
        case Phase::Kind::failed:
            if (pending)
                next.progress =
                    PairingProgress::failed(name, phase.failure.value_or(EngineFailure{}));
            break;
        case Phase::Kind::lingering:
        case Phase::Kind::listening:
            // Registered is kept here, since the phone may still come; it becomes stalled only
            // through `timedOut`.
            if (progress.kind == Kind::preparing || progress.kind == Kind::busy)
                next.progress = PairingProgress::stalled(name);
            break;
        case Phase::Kind::stopped:
            break;
    }
    return next;
}

std::optional<PairingWatch> PairingWatch::timedOut(const EnginePhase& phase) const {
    if (progress.kind != Kind::registered && progress.kind != Kind::preparing) return std::nullopt;
    if (auto other = otherPhone(deviceID, phase))
        return PairingWatch{deviceID, PairingProgress::busy(progress.name, *other)};
    return PairingWatch{deviceID, PairingProgress::stalled(progress.name)};
}

bool PairingWatch::isStillConnected(const std::optional<PairingWatch>& previous,
                                    const std::optional<PairingWatch>& current) {
    // Compares whole watches, so a connected watch for another phone or name doesn't count.
    return previous && previous->deviceID && previous->progress.kind == Kind::connected &&
           current && *current == *previous;
}

std::optional<std::string> PairingWatch::otherPhone(const std::optional<std::string>& deviceID,
                                                    const EnginePhase& phase) {
    if (!servesPeer(phase) || samePeer(deviceID, phase)) return std::nullopt;
    return phase.peerClientName;
}

}  // namespace duvela
