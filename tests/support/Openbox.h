// openbox on the test's X server, the way a desktop runs it: it frames, places, minimises and
// restores windows, and reloads its keymap for every change of the keyboard map (mapping no window
// meanwhile). The test asks it what a person asks of it (minimise, restore, move) through the
// requests a task bar sends. Stopped by its pid; every wait is bounded.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace duvela::testing {

class Openbox {
  public:
    using Clock = std::chrono::steady_clock;

    static bool installed() {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path ? path : "");
        for (std::string folder; std::getline(folders, folder, ':');)
            if (!folder.empty() && access((folder + "/openbox").c_str(), X_OK) == 0) return true;
        return false;
    }

    Openbox(const std::string& display, const std::filesystem::path& home) : display_(display) {
        std::vector<std::string> environment = {"DISPLAY=" + display, "HOME=" + home.string(),
                                                "XDG_CONFIG_HOME=" + (home / "config").string()};
        if (const char* path = std::getenv("PATH"))
            environment.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
        if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
        dpy_ = XOpenDisplay(display.c_str());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && dpy_ && !managing() && Clock::now() < deadline) poll(nullptr, 0, 20);
    }
    ~Openbox() {
        if (dpy_) XCloseDisplay(dpy_);
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) poll(nullptr, 0, 20);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

    bool managing() {
        return windowProperty(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK").has_value();
    }
    std::optional<Window> activeWindow() {
        return windowProperty(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW");
    }
    // Asks for `window` to go to the rectangle, as an application moving its window would.
    void move(Window window, int x, int y, int width, int height) {
        XMoveResizeWindow(dpy_, window, x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        XSync(dpy_, False);
    }
    // The root position of the window's top left corner.
    std::pair<int, int> origin(Window window) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    void setOwner(Window window, long pid) {
        XChangeProperty(dpy_, window, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(dpy_, False);
    }

    // A drag of the window by its title bar, as a task bar or pager asks for it: the frame's
    // top-left goes to (x, y).
    void drag(Window window, int x, int y) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(dpy_, "_NET_MOVERESIZE_WINDOW", False);
        event.xclient.format = 32;
        // North-west gravity, x and y given, from a pager (the person).
        event.xclient.data.l[0] = 1 | (1 << 8) | (1 << 9) | (2 << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(dpy_, False);
    }
    // The minimise button: the request a client or task bar sends for it.
    void minimise(Window window) {
        XIconifyWindow(dpy_, window, DefaultScreen(dpy_));
        XSync(dpy_, False);
    }
    // A click on the window's entry in the task bar: it comes back and is made active.
    void restore(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager or task bar
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(dpy_, False);
    }
    // The ICCCM state the window manager gives the window: 1 normal, 3 iconic; none while it
    // manages no such window.
    std::optional<long> wmState(Window window) {
        const Atom state = XInternAtom(dpy_, "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<long> found;
        if (XGetWindowProperty(dpy_, window, state, 0, 2, False, state, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32 && count >= 1)
            found = reinterpret_cast<long*>(data)[0];
        if (data) XFree(data);
        return found;
    }
    bool iconic(Window window) { return wmState(window) == IconicState; }
    // A property of 32-bit values of the window, as longs; empty when it has none.
    std::vector<long> cardinals(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, 64, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            data && format == 32)
            values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data) XFree(data);
        return values;
    }
    // What the window manager lets the person do with the window (_NET_WM_ALLOWED_ACTIONS), by
    // the actions' names without their prefix: "MINIMIZE", "CLOSE", "MAXIMIZE_HORZ" and so on.
    std::vector<std::string> allowedActions(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::string> names;
        if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, "_NET_WM_ALLOWED_ACTIONS", False), 0,
                               64, False, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32)
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(dpy_, reinterpret_cast<Atom*>(data)[i]);
                if (!name) continue;
                std::string text = name;
                XFree(name);
                const std::string prefix = "_NET_WM_ACTION_";
                names.push_back(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
            }
        if (data) XFree(data);
        return names;
    }
    // Whether the window is viewable on the screen (mapped, with its frame mapped too).
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(dpy_, window, &attributes) &&
               attributes.map_state == IsViewable;
    }
    // The window with its frame, as the screen shows it: x, y, width, height.
    std::optional<std::array<int, 4>> frame(Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(dpy_, window, &attributes)) return std::nullopt;
        const auto [x, y] = origin(window);
        long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), 0, 4,
                               False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count == 4)
            for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
        if (data) XFree(data);
        return std::array<int, 4>{x - static_cast<int>(extents[0]),
                                  y - static_cast<int>(extents[2]),
                                  attributes.width + static_cast<int>(extents[0] + extents[1]),
                                  attributes.height + static_cast<int>(extents[2] + extents[3])};
    }
    // Returns once the window manager has handled every request the server had taken before
    // this call: it handles them in order, and the last asks it for the frame it would give a
    // window of the test's own, which it answers without showing that window. False when it did
    // not within a minute.
    bool caughtUp() {
        const Window probe =
            XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = probe;
        request.xclient.message_type = XInternAtom(dpy_, "_NET_REQUEST_FRAME_EXTENTS", False);
        request.xclient.format = 32;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &request);
        XSync(dpy_, False);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        bool answered = false;
        while (!(answered = hasProperty(probe, "_NET_FRAME_EXTENTS")) && Clock::now() < deadline)
            poll(nullptr, 0, 2);
        XDestroyWindow(dpy_, probe);
        XSync(dpy_, False);
        return answered;
    }

  private:
    bool hasProperty(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found =
            XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, 4, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            type != None;
        if (data) XFree(data);
        return found;
    }
    std::optional<Window> windowProperty(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<Window> found;
        if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, 1, False, XA_WINDOW,
                               &type, &format, &count, &after, &data) == Success &&
            data && type == XA_WINDOW && format == 32 && count == 1) {
            const Window w = *reinterpret_cast<unsigned long*>(data);
            if (w != None) found = w;
        }
        if (data) XFree(data);
        return found;
    }

    std::string display_;
    pid_t pid_ = 0;
    Display* dpy_ = nullptr;
};

}  // namespace duvela::testing
