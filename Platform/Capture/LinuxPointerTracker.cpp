/*
 * Keeps the current cursor image and answers where it lies within a captured area. open subscribes
 * to cursor notices and reads the first image; afterwards the owner passes its X events to handle,
 * which only notes the announced serial, and sample does the reading when that serial differs from
 * the image held. Several notices between two samples therefore cost one read at most, and without
 * handle the image would stay as it was at open.
 */
#include "Platform/Capture/LinuxPointerTracker.h"

#include "Platform/Capture/LinuxCaptureError.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace duvela::platform {

std::expected<std::unique_ptr<LinuxPointerTracker>, CaptureServiceError> LinuxPointerTracker::open(
    Display* display) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!display || !XFixesQueryExtension(display, &eventBase, &errorBase) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 1)
        return std::unexpected(captureServiceError(LinuxCaptureError::missingExtension, "XFixes"));
    std::unique_ptr<LinuxPointerTracker> tracker(new LinuxPointerTracker(display, eventBase));
    // Subscribed before the first read, so a cursor that changes in between is still announced.
    XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
    tracker->readImage();
    if (!tracker->image_)
        return std::unexpected(captureServiceError(LinuxCaptureError::missingExtension, "XFixes"));
    return tracker;
}

LinuxPointerTracker::LinuxPointerTracker(Display* display, int eventBase)
    : display_(display), eventBase_(eventBase) {}

LinuxPointerTracker::~LinuxPointerTracker() {
    // Ends the notices on the connection, which lives on after the tracker; the flush sends the
    // request now rather than with some later one.
    XFixesSelectCursorInput(display_, DefaultRootWindow(display_), 0);
    XFlush(display_);
}

bool LinuxPointerTracker::handle(const XEvent& event) {
    if (event.type != eventBase_ + XFixesCursorNotify) return false;
    const auto& notice = reinterpret_cast<const XFixesCursorNotifyEvent&>(event);
    announced_ = notice.cursor_serial;
    return true;
}

void LinuxPointerTracker::readImage() {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) {
        // Keep the picture there is rather than asking again at every frame.
        if (image_) announced_ = image_->serial;
        return;
    }
    ++imageReads_;
    // A new object is filled and swapped in, so placements already handed out keep their old
    // picture unchanged.
    auto image = std::make_shared<PointerImage>();
    image->width = cursor->width;
    image->height = cursor->height;
    image->hotX = cursor->xhot;
    image->hotY = cursor->yhot;
    image->serial = cursor->cursor_serial;
    // Xlib hands each 32-bit pixel in an unsigned long, 64 bits wide on most machines.
    const std::size_t count =
        static_cast<std::size_t>(cursor->width) * static_cast<std::size_t>(cursor->height);
    image->argb.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        image->argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    XFree(cursor);
    image_ = std::move(image);
    announced_ = image_->serial;
}

std::optional<PointerPlacement> LinuxPointerTracker::sample(const PixelRect& area) {
    if (announced_ && image_ && *announced_ != image_->serial) readImage();
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY,
                       &windowX, &windowY, &mask))
        return std::nullopt;
    // The place is the hot spot relative to the area: root x 2000 in an area starting at 1920
    // gives 80. It may be negative while part of the image still shows.
    PointerPlacement placement{image_, rootX - area.x, rootY - area.y};
    if (!clipToFrame(placement.bounds(), area.width, area.height)) return std::nullopt;
    return placement;
}

}  // namespace duvela::platform
