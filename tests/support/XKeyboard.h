// Keys pressed and let go on an X server through XTest, as a keyboard sends them: they reach the
// window the server gives them to (the focused window, or a pop-up that holds the keyboard), not
// a widget the test picks.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>

namespace duvela::testing {

class XKeyboard {
  public:
    explicit XKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~XKeyboard() {
        if (display_) XCloseDisplay(display_);
    }
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;
    bool ok() const { return display_ != nullptr; }

    // Pressed and let go, with Shift held around it when asked; returns once the server has
    // taken both.
    void press(KeySym key, bool shift = false) {
        const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
        const KeyCode code = XKeysymToKeycode(display_, key);
        if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
        XSync(display_, False);
    }

    // Half a press: the key goes down, or comes up.
    void down(KeySym key) { fake(key, true); }
    void up(KeySym key) { fake(key, false); }

  private:
    void fake(KeySym key, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

}  // namespace duvela::testing
