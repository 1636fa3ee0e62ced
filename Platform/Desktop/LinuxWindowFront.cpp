/*
 * Brings a window forward through the window manager when one announces itself on the root window,
 * and by direct X requests otherwise. frontCardinal reads the properties that choose the path and
 * tell whether a workspace change is needed; askWindowManager sends the requests. One error trap
 * spans all of it, so a window that vanishes midway does no harm to the connection.
 */
#include "Platform/Desktop/LinuxWindowFront.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

namespace {

// The sender of a request, as the window manager weighs it: a pager or task bar, acting for the
// person.
constexpr long fromPager = 2;
// _NET_WM_DESKTOP of a window shown on every workspace.
constexpr unsigned long everyWorkspace = 0xFFFFFFFFul;

// Reads a property holding a single 32-bit value, such as a number or a window id; none when it is
// absent or shaped differently.
std::optional<unsigned long> frontCardinal(Display* dpy, Window window, const char* name,
                                           Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // The call reports Success even for a missing property or one of another type, so type, format
    // and count are checked as well. Format 32 arrives as longs, hence the cast.
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data && actual == type && format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    // Xlib may have allocated data even when the checks above turned the property down.
    if (data) XFree(data);
    return value;
}

void askWindowManager(Display* dpy, Window root, Window window, const char* request, long first,
                      long second) {
    // Zeroed so that the data fields not set below go out as 0.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, request, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    // Requests go to the root window with these two masks because that is where a window manager
    // listens; the window meant is named inside the event.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::expected<std::unique_ptr<LinuxWindowFront>, std::string> LinuxWindowFront::open(
    const std::string& displayName) {
    auto connection = LinuxX11Connection::open(displayName);
    if (!connection) return std::unexpected(std::string(description(connection.error())));
    return std::unique_ptr<LinuxWindowFront>(new LinuxWindowFront(std::move(*connection)));
}

LinuxWindowFront::LinuxWindowFront(std::shared_ptr<LinuxX11Connection> connection)
    : connection_(std::move(connection)) {}

LinuxWindowFront::~LinuxWindowFront() = default;

void LinuxWindowFront::bringForward(unsigned long window) {
    if (connection_->lost() || window == 0) return;
    Display* dpy = connection_->display();
    const Window root = connection_->root();
    // The window may be gone by now: its errors are this call's, not the connection's.
    LinuxX11Connection::ErrorTrap trap(*connection_);
    if (frontCardinal(dpy, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)) {
        const auto current = frontCardinal(dpy, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        const auto on = frontCardinal(dpy, window, "_NET_WM_DESKTOP", XA_CARDINAL);
        // With the window on 3 and the current workspace 1, a move to 1 is asked for. If either
        // property is missing, the move is skipped and only the activation is sent.
        if (current && on && *on != everyWorkspace && *on != *current)
            askWindowManager(dpy, root, window, "_NET_WM_DESKTOP", static_cast<long>(*current),
                             fromPager);
        askWindowManager(dpy, root, window, "_NET_ACTIVE_WINDOW", fromPager, CurrentTime);
    } else {
        XRaiseWindow(dpy, window);
        // Focusing a window that is not viewable is an X error, which the trap takes in.
        XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    }
    (void)trap.finish();
}

}  // namespace duvela::platform
