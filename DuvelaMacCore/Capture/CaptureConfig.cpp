/*
 * Names known pixel formats, whose code bytes are ASCII (0x34323066 spells "420f"), and prints
 * others in decimal.
 */
#include "DuvelaMacCore/Capture/CaptureConfig.h"

namespace duvela {

std::string CaptureConfig::pixelFormatName() const {
    switch (pixelFormat) {
        case 0x34323066:
            return "420f";
        case 0x34323076:
            return "420v";
        case 0x42475241:
            return "BGRA";
        default:
            return std::to_string(pixelFormat);
    }
}

}  // namespace duvela
