// The notice shown at the top right of a computer screen when a phone connects for the first
// time: it says the phone is connected and how windows reach it, lets every click through, takes
// no focus, and hides itself 5 s after its last showing. The panel is made once and reused; its
// content is rebuilt on each showing. The panel itself is the window system's (see
// FirstConnectPanel.h). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Duvela/Windows/ScreenDirectory.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::windows {

class FirstConnectPanel {
  public:
    virtual ~FirstConnectPanel() = default;
    // Rebuilds the content; its size.
    virtual std::pair<double, double> setContent(PhoneSide side, bool trying) = 0;
    // The top-left corner.
    virtual void moveTo(double x, double y) = 0;
    // In front of every window, without taking the focus.
    virtual void showInFront() = 0;
    virtual void hide() = 0;
};

// The panel's top-left corner on a screen: 16 from the right edge and 12 below the top of the
// available rectangle.
std::pair<double, double> firstConnectOrigin(const RectValue& available, double width);

class FirstConnectController {
  public:
    static constexpr std::uint64_t hideAfterNs = 5'000'000'000;

    FirstConnectController(ScreenDirectory& screens, std::shared_ptr<platform::MainQueue> main,
                           std::function<std::unique_ptr<FirstConnectPanel>()> makePanel);
    ~FirstConnectController();
    FirstConnectController(const FirstConnectController&) = delete;
    FirstConnectController& operator=(const FirstConnectController&) = delete;

    // Shows the notice on `screen`, else on the main display's screen, else on the primary one;
    // where no screen is known it keeps its place. Each showing gets its full 5 s.
    void show(PhoneSide side, bool trying, std::optional<ScreenInfo> screen);

    FirstConnectPanel* panel() const { return panel_.get(); }
    bool shown() const { return shown_; }

  private:
    ScreenDirectory& screens_;
    std::shared_ptr<platform::MainQueue> main_;
    std::function<std::unique_ptr<FirstConnectPanel>()> makePanel_;
    std::unique_ptr<FirstConnectPanel> panel_;
    bool shown_ = false;
    platform::Timer hide_;
};

namespace firstConnectTexts {
std::string title();
// The line under the title: where to drag the small window while one is open, else how windows
// reach the phone.
std::string detail(PhoneSide side, bool trying);
}  // namespace firstConnectTexts

}  // namespace duvela::windows
