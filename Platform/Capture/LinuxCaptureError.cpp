/*
 * Turns an error code of the X11 backend into the capture service's error value. The switch picks
 * the Japanese message, two of which take in `detail`, and the enum's number goes out unchanged as
 * the code.
 */
#include "Platform/Capture/LinuxCaptureError.h"

#include <string>

namespace duvela::platform {

CaptureServiceError captureServiceError(LinuxCaptureError error, std::string_view detail) {
    // Stays empty for a value outside the enumerators, as the switch has no default; the error
    // still carries its number.
    std::string text;
    switch (error) {
        case LinuxCaptureError::unreachable:
            text = "X サーバーに接続できない";
            break;
        case LinuxCaptureError::missingExtension:
            // A string_view cannot be joined to a literal with +, so the detail is first copied
            // into a string.
            text = std::string(detail) + " が使えない";
            break;
        case LinuxCaptureError::noGrabConnection:
            text = "取り込みの接続がない";
            break;
        case LinuxCaptureError::connectionLost:
            text = "X サーバーとの接続が切れた";
            break;
        case LinuxCaptureError::areaGone:
            text = "取り込む領域がもうない（X エラー " + std::string(detail) + "）";
            break;
        case LinuxCaptureError::noSharedMemory:
            text = "共有メモリを確保できない";
            break;
        case LinuxCaptureError::sharedMemoryRefused:
            text = "X サーバーが共有メモリを付けられない";
            break;
        case LinuxCaptureError::alreadyStarted:
            text = "取り込みはもう始まっている";
            break;
        case LinuxCaptureError::badConfiguration:
            text = "取り込みの設定が正しくない";
            break;
        case LinuxCaptureError::cannotListDisplays:
            text = "モニターの一覧を読めない";
            break;
        case LinuxCaptureError::noRandR:
            text = "RandR 1.5 が使えない";
            break;
    }
    return CaptureServiceError{"duvela.capture.x11", static_cast<long long>(error),
                               std::move(text)};
}

}  // namespace duvela::platform
