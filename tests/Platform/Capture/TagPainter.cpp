/*
 * Runs an X client on a worker thread that repaints a row of black and white blocks, one for each
 * bit of the tag. The thread opens and uses the connection itself and talks to its owner through
 * atomics: stop_ goes in, counter_ and failed_ come out. Painting ends on a stop, a lost
 * connection or after 60 seconds.
 */
#include "TagPainter.h"

#include <X11/Xlib.h>

#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::testing {

TagPainter::TagPainter(std::string displayName, int x, int y, int width, int height,
                       FrameTag::Placement placement, double hz)
    : placement_(placement) {
    // The arguments are captured by value because the constructor may return before the thread
    // reads them. Starting the thread here in the body matters too: the atomics are declared after
    // thread_ and are initialised by now.
    thread_ = std::thread([=, this] { run(displayName, x, y, width, height, hz); });
}

TagPainter::~TagPainter() {
    // Must come before the join, which would otherwise wait for the time limit.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void TagPainter::run(const std::string& displayName, int x, int y, int width, int height,
                     double hz) {
    auto connection = platform::LinuxX11Connection::open(displayName);
    if (!connection) {
        failed_ = true;
        return;
    }
    Display* dpy = (*connection)->display();
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(dpy, screen);
    Window window = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(dpy, window);
    GC gc = XCreateGC(dpy, window, 0, nullptr);
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / hz));
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(60);
    const auto block = static_cast<unsigned>(placement_.blockSize);
    while (!stop_ && !(*connection)->lost() && std::chrono::steady_clock::now() < end) {
        const std::uint16_t n = counter_.load();
        const auto bits = FrameTag::bits(n);
        for (int i = 0; i < FrameTag::blockCount; ++i) {
            XSetForeground(dpy, gc,
                           bits[static_cast<std::size_t>(i)] ? BlackPixel(dpy, screen)
                                                             : WhitePixel(dpy, screen));
            XFillRectangle(dpy, window, gc,
                           static_cast<int>(placement_.originX) + i * static_cast<int>(block),
                           static_cast<int>(placement_.originY), block, block);
        }
        XSync(dpy, False);
        // Stored after XSync, so painted() moves to n + 1 once the server has processed tag n.
        // After 65535 it wraps to 0.
        counter_.store(static_cast<std::uint16_t>(n + 1));
        // Advancing a fixed schedule, rather than sleeping one period from now, keeps delays from
        // adding up.
        next += period;
        std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, window);
    if ((*connection)->lost()) failed_ = true;
}

}  // namespace duvela::testing
