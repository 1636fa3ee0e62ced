// A test's own X connection, to look at the screen saver and DPMS from outside the code under
// test. Xlib's macros stay in XObserver.cpp, away from the test framework's names.
#pragma once

#include <memory>
#include <string>

namespace duvela::testing {

class XObserver {
  public:
    enum class Saver { off, on, disabled, unknown };

    static std::unique_ptr<XObserver> open(const std::string& displayName);
    ~XObserver();

    Saver saver();
    bool dpmsCapable();
    bool dpmsEnabled();
    bool dpmsOn();  // the displays' power level is "on"
    void enableDpms();
    void disableDpms();
    void activateSaver();
    void turnDisplaysOff();

    struct Impl;

  private:
    explicit XObserver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duvela::testing
