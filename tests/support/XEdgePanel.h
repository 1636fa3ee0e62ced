// A desktop panel along the top or bottom edge of an X screen, as a task bar or a tray holder is:
// a dock window that reserves its strip (_NET_WM_STRUT_PARTIAL), which the window manager takes
// off the work area (_NET_WORKAREA) while the panel shows. On a connection of its own; gone with
// the object.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace duvela::testing {

class XEdgePanel {
  public:
    enum class Edge { top, bottom };

    // Across the whole width of a screen of `width` x `height`, `thickness` pixels high.
    XEdgePanel(const std::string& displayName, Edge edge, int width, int height, int thickness) {
        dpy_ = XOpenDisplay(displayName.c_str());
        if (!dpy_) return;
        const int y = edge == Edge::top ? 0 : height - thickness;
        window_ =
            XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(thickness), 0, 0, 0x303030);
        const Atom dock = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
        // left, right, top, bottom, then the start and end of each strip along its edge.
        long strut[12] = {};
        const int side = edge == Edge::top ? 2 : 3;
        strut[side] = thickness;
        strut[4 + 2 * side] = 0;
        strut[5 + 2 * side] = width - 1;
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
        // Where it asks to be, as a panel does: the window manager places it nowhere else.
        XSizeHints hints{};
        hints.flags = USPosition | PPosition;
        hints.x = 0;
        hints.y = y;
        XSetWMNormalHints(dpy_, window_, &hints);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    ~XEdgePanel() {
        if (!dpy_) return;
        if (window_) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    XEdgePanel(const XEdgePanel&) = delete;
    XEdgePanel& operator=(const XEdgePanel&) = delete;

    bool ok() const { return window_ != 0; }

  private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

}  // namespace duvela::testing
