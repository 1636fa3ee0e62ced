/*
 * Asks the X server itself which windows are on screen: a connection of its own is opened, the
 * root window's children are walked, and the title and size of each viewable one are read. The
 * connection closes on every return, while the child list and property data that Xlib allocates
 * are freed by hand.
 */
#include "tests/app/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace duvela::testing {

namespace {

std::string textProperty(Display* display, ::Window window, Atom property, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length of 1024 counts 32-bit units, so at most 4096 bytes of a title are read. A
    // property whose items are not bytes (format 8) leaves the text empty.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && format == 8)
        text.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return text;
}

}  // namespace

std::vector<ShownWindow> shownWindows(const std::string& displayName) {
    std::vector<ShownWindow> shown;
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(displayName.c_str()),
                                                              XCloseDisplay);
    if (!display) return shown;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children,
                    &count))
        return shown;
    const Atom utf8 = XInternAtom(display.get(), "UTF8_STRING", False);
    const Atom netName = XInternAtom(display.get(), "_NET_WM_NAME", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display.get(), children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        auto title = textProperty(display.get(), children[i], netName, utf8);
        // Empty also stands for a name that is missing or not of type UTF8_STRING, so both fall
        // back to WM_NAME.
        if (title.empty())
            title = textProperty(display.get(), children[i], XA_WM_NAME, AnyPropertyType);
        shown.push_back({title, attributes.width, attributes.height});
    }
    if (children) XFree(children);
    return shown;
}

}  // namespace duvela::testing
