/*
 * Turns an optional status number into readable text; a number outside 0 to 5 keeps its value in
 * the result, so 9 gives "unknown(9)".
 */
#include "DuvelaMacCore/Capture/CaptureWindow.h"

namespace duvela {

std::string frameStatusName(std::optional<long long> status) {
    if (!status) return "unknown";
    switch (*status) {
        case 0:
            return "complete";
        case 1:
            return "idle";
        case 2:
            return "blank";
        case 3:
            return "suspended";
        case 4:
            return "started";
        case 5:
            return "stopped";
        default:
            return "unknown(" + std::to_string(*status) + ")";
    }
}

}  // namespace duvela
