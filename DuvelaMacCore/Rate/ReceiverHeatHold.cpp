/*
 * Each hot reading stamps the time, and the hold stays on until 30 seconds have passed since the
 * last stamp.
 */
#include "DuvelaMacCore/Rate/ReceiverHeatHold.h"

namespace duvela {

// An absent state equals neither text, so it is not hot.
bool ReceiverHeatHold::isHot(std::optional<std::string_view> thermalState) {
    return thermalState == "serious" || thermalState == "critical";
}

bool ReceiverHeatHold::update(std::optional<std::string_view> thermalState, double nowS) {
    if (isHot(thermalState)) lastHotAtS = nowS;
    if (!lastHotAtS) return false;
    if (nowS - *lastHotAtS < holdSeconds) return true;
    lastHotAtS.reset();
    return false;
}

}  // namespace duvela
