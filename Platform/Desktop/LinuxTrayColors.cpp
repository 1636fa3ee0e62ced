#include "Platform/Desktop/LinuxTrayColors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace duvela::platform {

namespace {

// A tray that goes away between the owner lookup and the property read is no error worth more
// than "no colours".
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

std::optional<TrayInk> trayForegroundColour(const std::string& displayName) {
    std::unique_ptr<Display, int (*)(Display*)> display(
        XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()), XCloseDisplay);
    if (!display) return std::nullopt;
    const auto previous = XSetErrorHandler(ignoreErrors);
    std::optional<TrayInk> ink;
    const Atom selection = XInternAtom(display.get(), "_NET_SYSTEM_TRAY_S0", False);
    const Atom colours = XInternAtom(display.get(), "_NET_SYSTEM_TRAY_COLORS", False);
    if (const Window owner = XGetSelectionOwner(display.get(), selection); owner != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display.get(), owner, colours, 0, 12, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            type == XA_CARDINAL && format == 32 && count >= 3 && data) {
            // Format 32 arrives as longs; each holds a 16-bit component.
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            const auto component = [&](int i) {
                return static_cast<std::uint8_t>((values[i] & 0xFFFF) >> 8);
            };
            ink = TrayInk{component(0), component(1), component(2)};
        }
        if (data) XFree(data);
    }
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    return ink;
}

}  // namespace duvela::platform
