// A system tray of the test's own on an X server, as a desktop's panel provides one (the
// freedesktop system tray protocol): it owns the tray selection of the first screen, takes in the
// icon window a program asks to dock, keeps it at a known place of the screen and clicks it as a
// person does (XTest). Events are read while the test waits, each wait bounded. Needs Xlib and
// XTest.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace duvela::testing {

class XTrayHost {
  public:
    // The tray's own window at (x, y), one icon of `size` pixels square.
    XTrayHost(const std::string& displayName, int x, int y, int size = 24)
        : x_(x), y_(y), size_(size) {
        dpy_ = XOpenDisplay(displayName.c_str());
        if (!dpy_) return;
        const Window root = DefaultRootWindow(dpy_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = SubstructureNotifyMask | StructureNotifyMask;
        window_ = XCreateWindow(dpy_, root, x, y, static_cast<unsigned>(size),
                                static_cast<unsigned>(size), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(dpy_, window_);
        selection_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
        if (XGetSelectionOwner(dpy_, selection_) != window_) return;
        // Programs already running learn of the tray from this announcement.
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection_);
        manager.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(dpy_, root, False, StructureNotifyMask, &manager);
        XSync(dpy_, False);
        owned_ = true;
    }
    ~XTrayHost() {
        if (!dpy_) return;
        if (window_) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    XTrayHost(const XTrayHost&) = delete;
    XTrayHost& operator=(const XTrayHost&) = delete;

    bool ok() const { return owned_; }

    // The colours the tray asks its icons to use (_NET_SYSTEM_TRAY_COLORS), each component 8
    // bits; the same colour stands for normal, error, warning and success.
    void setColours(unsigned red, unsigned green, unsigned blue) {
        long values[12];
        for (int i = 0; i < 12; i += 3) {
            values[i] = static_cast<long>(red * 257);
            values[i + 1] = static_cast<long>(green * 257);
            values[i + 2] = static_cast<long>(blue * 257);
        }
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_COLORS", False),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values),
                        12);
        XSync(dpy_, False);
    }

    // Waits, within `limit`, until a program has docked its icon here; true when one has.
    bool awaitIcon(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (owned_ && !icon_) {
            if (!readEvent(deadline)) break;
        }
        return icon_ != 0;
    }

    // Takes every request the server has for the tray by now (what a program that has ended sent
    // before its end among them).
    void takeRequests() {
        XSync(dpy_, False);
        while (owned_ && XPending(dpy_)) readEvent(std::chrono::steady_clock::now());
    }
    // How many icons asked to dock here so far.
    int dockRequests() const { return dockRequests_; }

    // Presses and lets go of the first button at the middle of the icon, once the server says the
    // icon is on the screen to take it; false when it is not (nothing was clicked).
    bool click() {
        takeRequests();
        if (!icon_ || !iconShown_) return false;
        XTestFakeMotionEvent(dpy_, 0, x_ + size_ / 2, y_ + size_ / 2, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
        return true;
    }

  private:
    // Reads one event, waiting for one until `deadline`; false when none came. The events: a
    // program's request to dock (SYSTEM_TRAY_REQUEST_DOCK, 0, with the icon's window), and the
    // icon being mapped, unmapped or destroyed.
    bool readEvent(std::chrono::steady_clock::time_point deadline) {
        while (!XPending(dpy_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        }
        XEvent event;
        XNextEvent(dpy_, &event);
        // Only the first icon is taken in: a later one is counted, and may be gone by now.
        if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
            event.xclient.data.l[1] == 0) {
            ++dockRequests_;
            if (!icon_) dock(static_cast<Window>(event.xclient.data.l[2]));
        } else if (event.type == MapNotify && event.xmap.window == icon_) {
            iconShown_ = true;
        } else if (event.type == UnmapNotify && event.xunmap.window == icon_) {
            iconShown_ = false;
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == icon_) {
            icon_ = 0;
        }
        return true;
    }

    void dock(Window icon) {
        icon_ = icon;
        iconShown_ = false;
        XReparentWindow(dpy_, icon_, window_, 0, 0);
        XResizeWindow(dpy_, icon_, static_cast<unsigned>(size_), static_cast<unsigned>(size_));
        XMapRaised(dpy_, icon_);
        XSync(dpy_, False);
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    Window icon_ = 0;
    bool iconShown_ = false;
    Atom selection_ = 0;
    Atom opcode_ = 0;
    bool owned_ = false;
    int dockRequests_ = 0;
    int x_ = 0, y_ = 0, size_ = 24;
};

}  // namespace duvela::testing
