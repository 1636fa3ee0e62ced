/*
 * Forces an X server's screen saver on or off over its own connection; activate() and reset() need
 * opened() to be true.
 */
#include "tests/Duvela/SystemBackends/ScreenSaverSwitch.h"

#include <X11/Xlib.h>

namespace duvela::testing {

ScreenSaverSwitch::ScreenSaverSwitch(const std::string& displayName)
    : dpy_(XOpenDisplay(displayName.c_str())) {}

ScreenSaverSwitch::~ScreenSaverSwitch() {
    if (dpy_) XCloseDisplay(dpy_);
}

void ScreenSaverSwitch::activate() {
    XForceScreenSaver(dpy_, ScreenSaverActive);
    // Sends the buffered request and waits until the server has handled it.
    XSync(dpy_, False);
}

void ScreenSaverSwitch::reset() {
    XForceScreenSaver(dpy_, ScreenSaverReset);
    XSync(dpy_, False);
}

}  // namespace duvela::testing
