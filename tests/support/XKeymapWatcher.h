// Another client of an X server that follows the keymap as toolkits and window managers do: the
// keyboard-map notifications it was sent, and the map itself. Needs Xlib.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace duvela::testing {

class KeymapWatcher {
  public:
    explicit KeymapWatcher(const std::string& displayName)
        : dpy_(XOpenDisplay(displayName.c_str())) {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (dpy_ && XkbQueryExtension(dpy_, &opcode, &xkbEventBase_, &error, &major, &minor))
            XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
    ~KeymapWatcher() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    KeymapWatcher(const KeymapWatcher&) = delete;
    KeymapWatcher& operator=(const KeymapWatcher&) = delete;
    bool ok() const { return dpy_ != nullptr && xkbEventBase_ >= 0; }
    // The notifications that came since the last call: the keyboard's own for every change
    // request (Xlib makes a core one of each), and one more for each other keyboard device.
    struct Notifications {
        int requests = 0;
        int all = 0;
    };
    Notifications notifications() {
        // What the server sent before answering this round trip has arrived.
        XSync(dpy_, False);
        Notifications n;
        while (XPending(dpy_) > 0) {
            XEvent event;
            XNextEvent(dpy_, &event);
            if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
                ++n.requests;
                ++n.all;
            }
            if (event.type == xkbEventBase_ &&
                reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbMapNotify)
                ++n.all;
        }
        return n;
    }
    std::vector<KeySym> keymap() {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(dpy_, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minCode),
                                          maxCode - minCode + 1, &perCode);
        std::vector<KeySym> syms(map, map + (maxCode - minCode + 1) * perCode);
        XFree(map);
        return syms;
    }
    // Among the first `count` keycodes without symbols, how many runs of consecutive ones.
    int runsOfFirstSpareKeycodes(int count) {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(dpy_, &minCode, &maxCode);
        const auto map = keymap();
        const std::size_t perCode = map.size() / static_cast<std::size_t>(maxCode - minCode + 1);
        int runs = 0, previous = -2;
        for (int code = minCode; code <= maxCode && count > 0; ++code) {
            const auto* syms = &map[static_cast<std::size_t>(code - minCode) * perCode];
            if (std::any_of(syms, syms + perCode, [](KeySym s) { return s != NoSymbol; })) continue;
            if (code != previous + 1) ++runs;
            previous = code;
            --count;
        }
        return runs;
    }

  private:
    Display* dpy_;
    int xkbEventBase_ = -1;
};

}  // namespace duvela::testing
