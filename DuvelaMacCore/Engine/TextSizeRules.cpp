/*
 * Settles the virtual display's text size between a choice pending on the machine and the size a
 * phone asks for. Both functions only compute a result from their arguments, so the caller applies
 * it and keeps the state.
 */
#include "DuvelaMacCore/Engine/TextSizeRules.h"

namespace duvela::TextSizeRules {

GeometryDecision forGeometry(TextSizePreference current, bool machinePending,
                             std::optional<TextSizePreference> asked, bool readsNative) {
    GeometryDecision d;
    d.textSize = current;
    if (machinePending) {
        // Set even when the choice is then dropped for lack of native text, so one geometry uses
        // up the pending choice either way.
        d.pendingCleared = true;
        // A phone that cannot show native text keeps its own choice.
        if (!(current == TextSizePreference::native && !readsNative)) {
            d.keptMachineChoice = true;
            // A phone that sent no size is told as well.
            d.sendSettings = !asked || *asked != current;
            return d;
        }
    }
    if (asked && *asked != current) {
        d.textSize = *asked;
        d.tookReceiverChoice = true;
    }
    return d;
}

MachineChoice forMachine(TextSizePreference current, TextSizePreference chosen,
                         bool receiverPresent, bool readsNative) {
    if (chosen == current) return MachineChoice::unchanged;
    if (chosen == TextSizePreference::native && receiverPresent && !readsNative)
        return MachineChoice::refused;
    return MachineChoice::accepted;
}

}  // namespace duvela::TextSizeRules
