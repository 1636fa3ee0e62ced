/*
 * Reduces the engine's pause texts to the one state the phone sees and answers two membership
 * questions about them; nothing is kept between calls.
 */
#include "DuvelaMacCore/Engine/PauseReasons.h"

#include <algorithm>

namespace duvela::PauseReasons {

namespace {

template <std::size_t N>
bool containsAny(const Set& reasons, const std::array<std::string_view, N>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return reasons.contains(name); });
}

}  // namespace

State shown(const Set& reasons) {
    if (reasons.empty()) return {};
    for (auto name : precedence) {
        if (!reasons.contains(name)) continue;
        return {true, std::string(name == encoderStopped ? captureStopped : name)};
    }
    // The set is ordered, so the first element is the smallest unranked text; the early return for
    // an empty set keeps this dereference valid.
    return {true, *reasons.begin()};
}

bool holdsLinger(const Set& reasons) {
    return containsAny(reasons, lingerHold);
}

bool macAsleep(const Set& reasons) {
    return reasons.contains(screensSleep) || reasons.contains(systemSleep) ||
           reasons.contains(sessionInactive);
}

}  // namespace duvela::PauseReasons
