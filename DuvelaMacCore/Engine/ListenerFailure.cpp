/*
 * Chooses the reaction by elimination, with shutdown as the rest: a second "tcp" failure after the
 * fallback was used ends there, as does any other kind.
 */
#include "DuvelaMacCore/Engine/ListenerFailure.h"

namespace duvela::ListenerFailure {

ListenerFailureAction action(bool fromCurrentServer, std::string_view kind, bool fixedPorts,
                             bool fallbackUsed, bool hasChain) {
    if (!fromCurrentServer) return ListenerFailureAction::ignore;
    const bool listener = kind == "tcp" || kind == "udp";
    if (listener && fixedPorts && !fallbackUsed && !hasChain)
        return ListenerFailureAction::fallback;
    return ListenerFailureAction::shutdown;
}

}  // namespace duvela::ListenerFailure
