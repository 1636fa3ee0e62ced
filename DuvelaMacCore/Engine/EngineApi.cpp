/*
 * Translates the engine's phase into the smaller value that the pairing flow's progress watch
 * reads, carrying over the phone's identity or the failure where the phase has one.
 */
#include "DuvelaMacCore/Engine/EngineApi.h"

namespace duvela {

// Preparing and streaming phases must hold a peer, and a failed one its failure, since both are
// dereferenced unchecked.
PairingWatch::EnginePhase pairingPhaseOf(const EnginePhase<ReceiverPeer>& phase) {
    using K = PairingWatch::EnginePhase::Kind;
    switch (phase.kind()) {
        case PhaseKind::preparing:
            return PairingWatch::EnginePhase::preparing(phase.peer()->deviceID,
                                                        phase.peer()->clientName);
        case PhaseKind::streaming:
            return PairingWatch::EnginePhase::streaming(phase.peer()->deviceID,
                                                        phase.peer()->clientName);
        case PhaseKind::lingering:
            return PairingWatch::EnginePhase::of(K::lingering);
        case PhaseKind::failed:
            return PairingWatch::EnginePhase::failedWith(*phase.failure());
        case PhaseKind::stopped:
            return PairingWatch::EnginePhase::of(K::stopped);
        case PhaseKind::listening:
            return PairingWatch::EnginePhase::of(K::listening);
    }
    // Reached only by a value outside the enumerators, which then reads as stopped.
    return PairingWatch::EnginePhase::of(K::stopped);
}

}  // namespace duvela
