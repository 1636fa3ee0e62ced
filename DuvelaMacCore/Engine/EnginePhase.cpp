/*
 * Gives each phase kind its fixed log name.
 */
#include "DuvelaMacCore/Engine/EnginePhase.h"

namespace duvela {

std::string_view phaseLogName(PhaseKind kind) {
    switch (kind) {
        case PhaseKind::preparing:
            return "preparing";
        case PhaseKind::streaming:
            return "streaming";
        case PhaseKind::lingering:
            return "lingering";
        case PhaseKind::failed:
            return "failed";
        case PhaseKind::stopped:
            return "stopped";
        case PhaseKind::listening:
            return "listening";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it reads as
    // stopped.
    return "stopped";
}

}  // namespace duvela
