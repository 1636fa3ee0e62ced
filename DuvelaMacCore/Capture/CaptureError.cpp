/*
 * Renders capture errors as text: a failure uses its own `CaptureError` when it holds one, and
 * otherwise the service's description unchanged.
 */
#include "DuvelaMacCore/Capture/CaptureError.h"

#include "DuvelaCommon/JSONValue.h"

#include <cmath>

namespace duvela {

std::string formatSeconds(double seconds) {
    std::string text;
    // Infinity and NaN leave early, since the suffix step would turn "inf" into "inf.0".
    if (!std::isfinite(seconds)) return std::to_string(seconds);
    appendShortestDouble(seconds, text);
    // "10" becomes "10.0", while text with a point or an exponent stays as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string CaptureError::description() const {
    switch (kind) {
        case Kind::displayNotFound:
            return "SCShareableContent にディスプレイ " + std::to_string(displayID) + " が " +
                   formatSeconds(seconds) + " 秒待っても現れない";
        case Kind::startFailed:
            return "取り込み開始に失敗: " + text;
        case Kind::noPermission:
            return "画面収録の許可がない";
    }
    return {};
}

std::string CaptureFailure::description() const {
    if (const auto* own = captureError()) return own->description();
    return std::get<platform::CaptureServiceError>(cause).description;
}

}  // namespace duvela
