#pragma once
// Follows the pointer for a capture stream, on the stream's event thread and its Xlib connection:
// where the pointer is (XQueryPointer, once a frame) and what it looks like (the XFixes cursor
// image, read again only after the server announces a displayed cursor with another serial, so an
// unchanged image is never copied twice). Used by one thread; the connection outlives it.

#include "Platform/Capture/CaptureService.h"
#include "Platform/Capture/PointerImage.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

struct _XDisplay;
union _XEvent;

namespace duvela::platform {

class LinuxPointerTracker {
  public:
    // Fails (missingExtension "XFixes") when the server cannot give the cursor image.
    static std::expected<std::unique_ptr<LinuxPointerTracker>, CaptureServiceError> open(
        _XDisplay* display);
    ~LinuxPointerTracker();
    LinuxPointerTracker(const LinuxPointerTracker&) = delete;
    LinuxPointerTracker& operator=(const LinuxPointerTracker&) = delete;

    // Takes the server's cursor-change notice; false for any other event.
    bool handle(const _XEvent& event);

    // The pointer over `area` (root-window pixels), placed in the area's own pixels; absent when no
    // pixel of it lies in the area or the pointer is on another screen.
    std::optional<PointerPlacement> sample(const PixelRect& area);

    // Cursor images copied from the server so far.
    std::uint64_t imageReads() const { return imageReads_; }

  private:
    LinuxPointerTracker(_XDisplay* display, int eventBase);
    void readImage();

    _XDisplay* display_;
    int eventBase_;
    std::shared_ptr<const PointerImage> image_;
    // The serial the server last announced; the image is read again when it differs.
    std::optional<std::uint64_t> announced_;
    std::uint64_t imageReads_ = 0;
};

}  // namespace duvela::platform
