/*
 * Builds a two-coloured cursor and a window that shows it, then moves the pointer on request, all
 * over one X connection that the stage keeps until it is destroyed. The constructor leaves window_
 * at zero when the connection cannot be opened or is lost during setup, which is what ok()
 * reports. Check ok() before calling warp(), which uses the connection without a test of its own.
 */
#include "PointerStage.h"

#include <X11/Xlib.h>

#include <vector>

namespace duvela::testing {

PointerStage::PointerStage(const std::string& displayName, int x, int y, int width, int height) {
    auto connection = platform::LinuxX11Connection::open(displayName);
    if (!connection) return;
    connection_ = *connection;
    Display* dpy = connection_->display();
    const Window root = DefaultRootWindow(dpy);

    // The cursor's shape: foreground rows on top, background rows below, every pixel visible.
    std::vector<char> shape(cursorSize * cursorSize / 8, 0);
    // One bit stands for one pixel, so a row takes two bytes and rows 0 to 7 fill bytes 0 to 15 of
    // 32. Set bits take the foreground colour, clear ones the background colour.
    for (int row = 0; row < cursorSize / 2; ++row)
        for (int byte = 0; byte < cursorSize / 8; ++byte)
            shape[row * cursorSize / 8 + byte] = '\xFF';
    const std::vector<char> mask(shape.size(), '\xFF');
    Pixmap source = XCreateBitmapFromData(dpy, root, shape.data(), cursorSize, cursorSize);
    Pixmap visible = XCreateBitmapFromData(dpy, root, mask.data(), cursorSize, cursorSize);
    XColor foreground{};
    foreground.red = 0xFFFF;
    XColor backgroundColour{};
    backgroundColour.blue = 0xFFFF;
    cursor_ = XCreatePixmapCursor(dpy, source, visible, &foreground, &backgroundColour, hotX, hotY);
    // The server lets the pixmaps go once the cursor has been made from them.
    XFreePixmap(dpy, source);
    XFreePixmap(dpy, visible);

    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window, so it stays at the requested
    // place.
    attributes.override_redirect = True;
    attributes.background_pixel = background;
    attributes.cursor = cursor_;
    window_ =
        XCreateWindow(dpy, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWCursor, &attributes);
    XMapRaised(dpy, window_);
    XSync(dpy, False);
    if (connection_->lost()) window_ = 0;
}

PointerStage::~PointerStage() {
    if (!connection_) return;
    Display* dpy = connection_->display();
    if (window_) XDestroyWindow(dpy, window_);
    if (cursor_) XFreeCursor(dpy, cursor_);
    XSync(dpy, False);
}

void PointerStage::warp(int x, int y) {
    Display* dpy = connection_->display();
    // With no source window and the root as destination, x and y are absolute positions, not
    // offsets from the current one.
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
}

}  // namespace duvela::testing
