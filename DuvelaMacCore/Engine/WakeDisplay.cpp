/*
 * Limits how often a wake request passes and names the reason when one is refused.
 */
#include "DuvelaMacCore/Engine/WakeDisplay.h"

#include "DuvelaBase/ElapsedTime.h"

namespace duvela {

bool WakeDisplayGate::admit(std::uint64_t nowNs) {
    // Refused requests do not move the mark: after one accepted at 10 s, 14 s is refused and 15 s
    // passes.
    if (lastNs && elapsedNs(nowNs, *lastNs) < intervalNs) return false;
    lastNs = nowNs;
    return true;
}

std::optional<std::string_view> WakeDisplayGate::refusalReason(
    bool receiverPresent, bool paused, std::optional<std::string_view> topReason,
    PointerInputState pointer) {
    if (!receiverPresent) return "no_receiver";
    if (paused && topReason == "screensSleep") {
        if (pointer == PointerInputState::off) return "input_off";
        return std::nullopt;
    }
    return "not_screens_sleep";
}

}  // namespace duvela
