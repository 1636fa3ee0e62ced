/*
 * Compares the direct-connection choice wanted now with the one the listener was started with, and
 * decides who may restart it. needsReapply is the common gate: applyWhenIdle adds the conditions
 * for a restart by the model itself, canApplyNow those for one the user asks for. The two never
 * both hold, since their phases do not overlap.
 */
#include "Duvela/Model/Policies/ListenerSettings.h"

namespace duvela::ListenerSettings {

bool wantsDirectConnect(bool setting, bool hasDevices) {
    return setting && hasDevices;
}

// With nothing applied yet there is nothing to differ from, so the answer is no.
bool needsReapply(bool desired, std::optional<bool> applied, bool accepting) {
    return accepting && applied && *applied != desired;
}

bool userChangePending(bool desired, std::optional<bool> applied, bool accepting, bool setting,
                       std::optional<bool> appliedSetting) {
    // An unknown applied setting counts as moved.
    return needsReapply(desired, applied, accepting) &&
           (!appliedSetting || *appliedSetting != setting);
}

bool isIdle(const Phase& phase) {
    return phase.is(PhaseKind::failed) || phase.is(PhaseKind::listening);
}

bool applyWhenIdle(bool desired, std::optional<bool> applied, bool accepting, const Phase& phase,
                   bool pairingScreenOpen) {
    return needsReapply(desired, applied, accepting) && isIdle(phase) && !pairingScreenOpen;
}

bool canApplyNow(bool desired, std::optional<bool> applied, bool accepting, const Phase& phase,
                 bool pairingScreenOpen, bool setting, std::optional<bool> appliedSetting) {
    if (!needsReapply(desired, applied, accepting)) return false;
    if (pairingScreenOpen) return false;
    // The wanted value can also change because the first phone was paired or the last one removed;
    // the user is offered nothing for that.
    if (appliedSetting && *appliedSetting == setting) return false;
    switch (phase.kind()) {
        case PhaseKind::preparing:
        case PhaseKind::streaming: {
            // Turning direct connection off would cut off a phone connected directly.
            const ReceiverPeer* peer = phase.peer();
            return desired || !peer || peer->route != ConnectionRoute::direct;
        }
        case PhaseKind::lingering:
            return true;
        case PhaseKind::failed:
        case PhaseKind::stopped:
        // Failed and listening are the idle phases, which applyWhenIdle covers without the user.
        case PhaseKind::listening:
            return false;
    }
    return false;
}

}  // namespace duvela::ListenerSettings
