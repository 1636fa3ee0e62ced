// A window of the test's own on an X server that records the input it receives: button presses
// and releases with their root coordinates, wheel buttons, and the text of key presses as the
// input method looks it up (Xutf8LookupString), special keys by keysym. It can also pose as the
// front application (_NET_ACTIVE_WINDOW, _NET_WM_PID, WM_CLASS) the way a window manager would
// announce it. A thread of its own reads its events as they come, the way an application would;
// the test waits for what it expects with a time limit. Needs Xlib.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace duvela::testing {

class XInputRecorder {
  public:
    struct Button {
        unsigned int button = 0;
        bool press = false;
        int rootX = 0, rootY = 0;
        bool operator==(const Button&) const = default;
    };

    // A window at the given root rectangle; `className` goes into WM_CLASS. A `managed` one is
    // left to the window manager, which maps, places and focuses it as it does any application's
    // window; otherwise the window places itself over everything.
    XInputRecorder(const std::string& displayName, int x, int y, int width, int height,
                   const std::string& className = "Recorder", bool managed = false) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        dpy_ = XOpenDisplay(displayName.c_str());
        if (!dpy_) return;
        const Window root = DefaultRootWindow(dpy_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = managed ? False : True;
        attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | ExposureMask |
                           StructureNotifyMask | FocusChangeMask;
        window_ = XCreateWindow(dpy_, root, x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        if (managed) {
            XWMHints hints{};
            hints.flags = InputHint;
            hints.input = True;
            XSetWMHints(dpy_, window_, &hints);
            XSizeHints size{};
            size.flags = USPosition | USSize;
            size.x = x;
            size.y = y;
            size.width = width;
            size.height = height;
            XSetWMNormalHints(dpy_, window_, &size);
        }
        std::string name = className;
        std::string instance = className;
        for (auto& c : instance) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        XClassHint hint{instance.data(), name.data()};
        XSetClassHint(dpy_, window_, &hint);
        const long pid = getpid();
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(dpy_, window_);
        // Like the toolkits, follow every change of the keymap as it is announced.
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(dpy_, &opcode, &xkbEventBase_, &error, &major, &minor))
            XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                            window_, XNFocusWindow, window_, nullptr);
        XSync(dpy_, False);
        reader_ = std::thread([this] { readLoop(); });
        waitFor([&] {
            std::lock_guard lock(mutex_);
            return mapped_;
        });
    }

    ~XInputRecorder() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        if (dpy_) XCloseDisplay(dpy_);
    }
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    // Called on the recorder's thread for each button event as it arrives (set before input).
    void setOnButton(std::function<void(const Button&)> callback) {
        std::lock_guard lock(mutex_);
        onButton_ = std::move(callback);
    }

    bool ok() const {
        std::lock_guard lock(mutex_);
        return dpy_ && window_ && ic_ && mapped_;
    }
    Window window() const { return window_; }

    // Gives this window the keyboard focus and announces it as the active window.
    void activate(long pid = getpid()) {
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        const Window w = window_;
        XChangeProperty(dpy_, DefaultRootWindow(dpy_),
                        XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(dpy_, False);
    }

    // Holds the keyboard as a screen locker would.
    bool grabKeyboard() {
        const bool ok = XGrabKeyboard(dpy_, window_, False, GrabModeAsync, GrabModeAsync,
                                      CurrentTime) == GrabSuccess;
        XSync(dpy_, False);
        return ok;
    }
    void ungrabKeyboard() {
        XUngrabKeyboard(dpy_, CurrentTime);
        XSync(dpy_, False);
    }

    // Waits until `done` holds or `seconds` pass; by default only a guard against a hang.
    bool waitFor(const std::function<bool()>& done, double seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (true) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Lets what is under way arrive, for checking that nothing (more) came.
    void settle(double seconds = 0.3) {
        XSync(dpy_, False);
        waitFor([] { return false; }, seconds);
    }

    std::vector<Button> buttons() const {
        std::lock_guard lock(mutex_);
        return buttons_;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<KeySym> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    int keyPresses() const {
        std::lock_guard lock(mutex_);
        return keyPresses_;
    }

  private:
    void readLoop() {
        while (!stop_) {
            while (!stop_ && XPending(dpy_) > 0) read();
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&pfd, 1, 20);
        }
    }

    void read() {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (XFilterEvent(&event, None)) return;
        if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
            auto* xkb = reinterpret_cast<XkbEvent*>(&event);
            if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
            return;
        }
        std::lock_guard lock(mutex_);
        switch (event.type) {
            case MapNotify:
                mapped_ = true;
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case ButtonPress:
            case ButtonRelease:
                buttons_.push_back({event.xbutton.button, event.type == ButtonPress,
                                    event.xbutton.x_root, event.xbutton.y_root});
                if (onButton_) onButton_(buttons_.back());
                break;
            case KeyPress: {
                ++keyPresses_;
                char buf[64];
                KeySym sym = NoSymbol;
                Status status = 0;
                const int n = Xutf8LookupString(ic_, &event.xkey, buf, sizeof buf, &sym, &status);
                if ((status == XLookupChars || status == XLookupBoth) && n > 0 &&
                    static_cast<unsigned char>(buf[0]) >= 0x20 && buf[0] != 0x7F)
                    text_.append(buf, static_cast<std::size_t>(n));
                else if ((status == XLookupKeySym || status == XLookupBoth) && !IsModifierKey(sym))
                    keys_.push_back(sym);
                break;
            }
            default:
                break;
        }
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    int xkbEventBase_ = -1;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    bool mapped_ = false;
    std::vector<Button> buttons_;
    std::function<void(const Button&)> onButton_;
    std::string text_;
    std::vector<KeySym> keys_;
    int keyPresses_ = 0;
};

}  // namespace duvela::testing
