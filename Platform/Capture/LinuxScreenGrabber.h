#pragma once
// Grabs rectangles of an X server's root window through MIT-SHM over its own XCB connection, so
// that an X error (a rectangle that is no longer on the screen) comes back as a value instead of
// reaching Xlib's process-wide error handler. One grabber is used by one thread at a time (the
// capture queue); the pixels of a grab stay valid until the next one.

#include "Platform/Capture/CaptureService.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace duvela::platform {

class LinuxScreenGrabber {
  public:
    LinuxScreenGrabber();
    ~LinuxScreenGrabber();

    // `displayName` empty: $DISPLAY.
    std::expected<void, CaptureServiceError> open(const std::string& displayName);
    // BGRX pixels of `rect`, tightly packed (4 bytes a pixel, width × 4 a row).
    std::expected<const std::uint8_t*, CaptureServiceError> grab(const PixelRect& rect);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace duvela::platform
