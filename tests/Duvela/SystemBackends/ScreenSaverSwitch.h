// Switches an X server's screen saver on and off from a connection of its own, as a user's idle
// time or a screen locker would. Xlib stays out of the test sources, whose names it would clash
// with.
#pragma once

#include <string>

struct _XDisplay;

namespace duvela::testing {

class ScreenSaverSwitch {
  public:
    explicit ScreenSaverSwitch(const std::string& displayName);
    ~ScreenSaverSwitch();
    ScreenSaverSwitch(const ScreenSaverSwitch&) = delete;
    ScreenSaverSwitch& operator=(const ScreenSaverSwitch&) = delete;

    bool opened() const { return dpy_ != nullptr; }
    void activate();
    void reset();

  private:
    _XDisplay* dpy_ = nullptr;
};

}  // namespace duvela::testing
