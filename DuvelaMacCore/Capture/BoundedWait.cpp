/*
 * Words the time-out message, with whole seconds written like "10.0".
 */
#include "DuvelaMacCore/Capture/BoundedWait.h"

namespace duvela {

std::string timeoutText(const std::string& what, double seconds) {
    return what + " が " + formatSeconds(seconds) + " 秒以内に完了しない";
}

}  // namespace duvela
