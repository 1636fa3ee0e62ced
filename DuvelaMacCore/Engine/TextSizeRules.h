// Which text size the virtual display uses when the phone sends its geometry and when the user
// picks one on this machine. A choice made here while no phone is connected stays pending and
// wins over the next phone's own, unless that phone cannot show native text. Pure rules.
#pragma once

#include <optional>

#include "DuvelaProtocol/DisplayGeometryMessage.h"

namespace duvela {

namespace TextSizeRules {

struct GeometryDecision {
    TextSizePreference textSize = TextSizePreference::standard;  // the size in force afterwards
    bool pendingCleared = false;
    // The machine's pending choice was kept over the phone's ("engine_text_size_kept").
    bool keptMachineChoice = false;
    // The phone's size was taken ("engine_text_size" by the receiver).
    bool tookReceiverChoice = false;
    // The phone must be told the size in force.
    bool sendSettings = false;
    friend bool operator==(const GeometryDecision&, const GeometryDecision&) = default;
};

// `asked` is the geometry's text size; `readsNative`: the phone can show native text.
GeometryDecision forGeometry(TextSizePreference current, bool machinePending,
                             std::optional<TextSizePreference> asked, bool readsNative);

enum class MachineChoice {
    unchanged,
    refused,   // native for a phone that cannot show it ("engine_text_size_refused")
    accepted,  // applied now, and pending for the next phone when none is connected
};
MachineChoice forMachine(TextSizePreference current, TextSizePreference chosen,
                         bool receiverPresent, bool readsNative);

}  // namespace TextSizeRules

}  // namespace duvela
