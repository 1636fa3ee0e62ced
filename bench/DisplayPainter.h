// Changes what a part of an X screen shows far more often than a display refreshes, as a video or
// a game would: for the benchmarks that stream a display to a phone.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "DuvelaBase/Geometry.h"

namespace duvela {

// Draws over `area` every 4 ms until told to stop (or `limit` has passed): bars that move and a
// background whose colour changes, so that every frame differs from the one before it.
class DisplayPainter {
  public:
    DisplayPainter(const std::string& displayName, PixelRect area,
                   std::chrono::steady_clock::duration limit) {
        thread_ = std::thread([this, displayName, area, limit] { run(displayName, area, limit); });
    }
    ~DisplayPainter() {
        stop_ = true;
        thread_.join();
    }
    DisplayPainter(const DisplayPainter&) = delete;
    DisplayPainter& operator=(const DisplayPainter&) = delete;
    long painted() const { return painted_; }

  private:
    void run(const std::string& displayName, PixelRect area,
             std::chrono::steady_clock::duration limit) {
        Display* dpy = XOpenDisplay(displayName.c_str());
        if (!dpy) return;
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const auto w = static_cast<unsigned>(area.width);
        const auto h = static_cast<unsigned>(area.height);
        Window window = XCreateWindow(dpy, RootWindow(dpy, screen), static_cast<int>(area.x),
                                      static_cast<int>(area.y), w, h, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(dpy, window);
        GC gc = XCreateGC(dpy, window, 0, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (unsigned long n = 0; !stop_ && std::chrono::steady_clock::now() < deadline; ++n) {
            XSetForeground(dpy, gc, (n * 0x030507) & 0xFFFFFF);
            XFillRectangle(dpy, window, gc, 0, 0, w, h);
            for (unsigned bar = 0; bar < 8; ++bar) {
                XSetForeground(dpy, gc, (0x00FF00u >> bar) ^ (n * 0x0D0B07));
                const auto x = static_cast<int>((n * (7 + bar * 3) + bar * 240) % w);
                XFillRectangle(dpy, window, gc, x, static_cast<int>(bar * h / 8), 120, h / 8);
            }
            XSync(dpy, False);
            ++painted_;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, window);
        XCloseDisplay(dpy);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> painted_{0};
};

}  // namespace duvela
