// A helper X client for video tests: an override-redirect window over a rectangle of the root
// window on which a thread of its own draws a moving desktop-like picture (panels, text-like
// stripes, a moving box, optional noise) at a fixed rate with XPutImage. Bounded in time; stops
// and joins when destroyed.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace duvela::testing {

class PatternPainter {
  public:
    // `noise` is the amplitude of per-pixel noise (0 for a clean picture).
    PatternPainter(std::string displayName, int x, int y, int width, int height, double hz,
                   int noise = 0)
        : noise_(noise) {
        // Started in the body rather than the initializer list because the atomics are declared
        // after thread_ and must be initialized before run() reads them. The arguments are
        // captured by copy, so the thread does not depend on the caller's variables.
        thread_ = std::thread([=, this] { run(displayName, x, y, width, height, hz); });
    }
    // The join can take about one frame period, since the loop looks at stop_ only after its
    // sleep. The thread uses this object's members, so they must not go away before it ends.
    ~PatternPainter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    PatternPainter(const PatternPainter&) = delete;
    PatternPainter& operator=(const PatternPainter&) = delete;

    int painted() const { return painted_.load(); }
    // Set from the drawing thread, so false right after construction does not yet mean the display
    // was opened; a painted() above 0 does.
    bool failed() const { return failed_.load(); }
    // Only raises the flag and returns at once; a last frame may still be drawn afterwards. The
    // destructor does the joining.
    void stop() { stop_ = true; }

  private:
    void paint(std::vector<std::uint8_t>& bgrx, int width, int height, int frame,
               std::uint32_t& seed) const {
        const int boxW = width / 4;
        const int boxH = height / 4;
        // The box jumps back to the edge when it runs out of room. At width 640 it is 160 wide
        // with 480 positions: frame 53 puts it at 477, frame 54 at 486 % 480 = 6. The lower bound
        // of 1 keeps the modulus from being zero.
        const int boxX = (frame * 9) % std::max(width - boxW, 1);
        const int boxY = (frame * 4) % std::max(height - boxH, 1);
        for (int row = 0; row < height; ++row) {
            std::uint8_t* line = bgrx.data() + static_cast<std::size_t>(row) * width * 4;
            for (int col = 0; col < width; ++col) {
                int r = 60 + (col * 120) / width;
                int g = 70 + (row * 100) / height;
                int b = 150 - (col * 60) / width;
                // Stripes 7 rows high in each 35 (rows 14 to 20 first), broken by a 4-pixel gap in
                // each 24 columns, on the left half.
                if ((row / 7) % 5 == 2 && (col / 4) % 6 != 0 && col < width / 2)
                    r = g = b = 20;  // text-like lines
                // Tested after the stripes so that the box covers them as it passes.
                if (col >= boxX && col < boxX + boxW && row >= boxY && row < boxY + boxH) {
                    r = 230;
                    g = 200 - ((col - boxX) * 2) % 64;
                    b = 40 + ((row - boxY) * 3) % 90;
                }
                if (noise_ > 0) {
                    // A linear congruential step; unsigned overflow wraps by definition. The top
                    // byte is used because the low bits of such a generator repeat quickly. With
                    // noise 3 the remainder is 0 to 6, so n runs from -3 to 3.
                    seed = seed * 1664525u + 1013904223u;
                    const int n =
                        static_cast<int>((seed >> 24) % static_cast<unsigned>(2 * noise_ + 1)) -
                        noise_;
                    r += n;
                    g += n;
                    b += n;
                }
                // Noise can push a channel outside 0 to 255, and narrowing without the clamp would
                // wrap bright pixels to dark ones.
                line[col * 4 + 0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
                line[col * 4 + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
                line[col * 4 + 2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
                line[col * 4 + 3] = 0;
            }
        }
    }

    // Opens, uses and closes its own display connection, so no Xlib call on it comes from another
    // thread.
    void run(const std::string& displayName, int x, int y, int width, int height, double hz) {
        Display* dpy = XOpenDisplay(displayName.c_str());
        if (!dpy) {
            failed_ = true;
            return;
        }
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(dpy, screen);
        Window window =
            XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy, window);
        GC gc = XCreateGC(dpy, window, 0, nullptr);
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
        // XCreateImage keeps a pointer to the pixels and does not copy them, so each paint() into
        // the vector is what the next XPutImage sends. The vector must not be resized while the
        // image exists.
        XImage* image = XCreateImage(
            dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
            static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
        // No early return here: the loop is skipped, but the window, the graphics context and the
        // connection are still released below.
        if (!image) {
            failed_ = true;
        }
        const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / hz));
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::seconds(60);
        std::uint32_t seed = 12345;
        int frame = 0;
        while (image && !stop_ && std::chrono::steady_clock::now() < end) {
            paint(pixels, width, height, frame++, seed);
            XPutImage(dpy, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
            // Waits until the server has processed the request, so painted_ counts pictures the
            // server has handled, not just queued ones.
            XSync(dpy, False);
            painted_.fetch_add(1);
            // Stepping from the previous deadline instead of from now keeps drawing time from
            // adding up. After a slow frame the sleep returns at once until the rate has caught
            // up.
            next += period;
            std::this_thread::sleep_until(next);
        }
        if (image) {
            image->data = nullptr;  // the pixels belong to the vector
            XDestroyImage(image);
        }
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, window);
        XCloseDisplay(dpy);
    }

    const int noise_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> painted_{0};
};

}  // namespace duvela::testing
