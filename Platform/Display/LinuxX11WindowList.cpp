/*
 * Lists the visible windows from top to bottom, with their frames relative to the main display's
 * origin. The candidates come from the window manager's stacking list or, if that is empty, from
 * the root's children; each is then filtered by its attributes and type and described from its
 * properties. The state supplies only the main display's position, so it should be as fresh as the
 * list.
 */
#include "Platform/Display/LinuxX11WindowList.h"

#include <X11/Xutil.h>

#include <algorithm>

namespace duvela::platform::x11 {

std::vector<WindowFacts> listWindows(Server& server, const State& st) {
    Display* dpy = server.dpy;
    const PixelRect main = st.displays.empty() ? PixelRect{} : st.displays.front().pixels;
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    // Xlib hands over 32-bit property items as an array of long, which is 8 bytes wide on 64-bit
    // Linux, hence the cast. It serves window ids, atoms and process ids alike, and gives an empty
    // list when the property is missing.
    auto windowList = [&](Window w, Atom property) {
        std::vector<Window> list;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32)
            for (unsigned long i = 0; i < count; ++i)
                list.push_back(static_cast<Window>(reinterpret_cast<unsigned long*>(data)[i]));
        if (data) XFree(data);
        return list;
    };
    // With a window manager its stacking list (bottom to top); without one the root's children.
    auto windows = windowList(server.root, atom("_NET_CLIENT_LIST_STACKING"));
    if (windows.empty()) {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, server.root, &rootReturn, &parent, &children, &n))
            windows.assign(children, children + n);
        if (children) XFree(children);
    }
    const Atom typeAtom = atom("_NET_WM_WINDOW_TYPE"), pidAtom = atom("_NET_WM_PID");
    const Atom desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
               dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    std::vector<WindowFacts> result;
    // Both sources run from bottom to top, so walking backwards puts the topmost window first.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        // A window can be destroyed between the listing and this request; the trap makes that a
        // skipped window.
        LinuxX11Connection::ErrorTrap trap(*server.connection);
        XWindowAttributes attrs{};
        bool ok = XGetWindowAttributes(dpy, *it, &attrs) != 0;
        if (trap.finish() != 0 || !ok || attrs.map_state != IsViewable ||
            attrs.c_class == InputOnly)
            continue;
        auto types = windowList(*it, typeAtom);
        if (std::find(types.begin(), types.end(), desktop) != types.end()) continue;
        int rx = 0, ry = 0;
        Window child = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the origin is translated to the root.
        XTranslateCoordinates(dpy, *it, server.root, 0, 0, &rx, &ry, &child);
        WindowFacts w;
        w.number = static_cast<std::int64_t>(*it);
        w.layer = std::find(types.begin(), types.end(), dock) != types.end() ? 20
                  : attrs.override_redirect                                  ? 25
                                                                             : 0;
        auto pids = windowList(*it, pidAtom);
        w.pid = pids.empty() ? 0 : static_cast<std::int64_t>(pids.front());
        XClassHint hint{};
        if (XGetClassHint(dpy, *it, &hint)) {
            if (hint.res_class) w.owner = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        // The frame includes the border, as the window's outer bounds do.
        const int border = attrs.border_width;
        // With the main display at x 1920, a window whose inside starts at root x 2000 with a
        // border of 2 and a width of 800 gets x 78 and width 804.
        w.bounds = {static_cast<double>(rx - border - main.x),
                    static_cast<double>(ry - border - main.y),
                    static_cast<double>(attrs.width + 2 * border),
                    static_cast<double>(attrs.height + 2 * border)};
        result.push_back(std::move(w));
    }
    return result;
}

}  // namespace duvela::platform::x11
