// The screens the windows are placed on, as the window system lists them, each tied to the id the
// display service knows it by (the virtual display's id among them). Rectangles are in the window
// system's logical coordinates, y growing downward. The Qt directory lives beside this header;
// tests give a fake. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaProtocol/RectValue.h"

namespace duvela::windows {

struct ScreenInfo {
    // The window system's name of the screen (the RandR monitor's name under X).
    std::string name;
    // The display service's id; none for a screen it does not list.
    std::optional<std::uint32_t> displayID;
    RectValue bounds;
    // The part windows may use (without panels and docks).
    RectValue available;
    bool operator==(const ScreenInfo&) const = default;
};

class ScreenDirectory {
  public:
    using ObserverID = std::uint64_t;

    virtual ~ScreenDirectory() = default;

    // Every screen, the primary one first.
    virtual std::vector<ScreenInfo> screens() const = 0;
    // The display service's main display; none when it lists none.
    virtual std::optional<std::uint32_t> mainDisplayID() const = 0;
    // Runs `changed` after every change of the list or of a screen's rectangles, until removed.
    virtual ObserverID observe(std::function<void()> changed) = 0;
    virtual void removeObserver(ObserverID id) = 0;
};

// The first screen that carries the display id; none when no screen does.
std::optional<ScreenInfo> screenForDisplayID(const ScreenDirectory& directory,
                                             std::uint32_t displayID);
// The screen that holds the largest part of a window's frame (the one nearest its centre when the
// frame lies on none); none without screens.
std::optional<ScreenInfo> screenOfFrame(const ScreenDirectory& directory, const RectValue& frame);
// The screen of the display that touches the virtual display's (the longest shared edge wins);
// none when the virtual display has no screen or nothing touches it.
std::optional<ScreenInfo> neighbourScreen(const ScreenDirectory& directory,
                                          std::uint32_t virtualDisplayID);
// The screen for the first-connect notice: the one beside the virtual display, else the main
// display's, else the primary screen; none without screens.
std::optional<ScreenInfo> noticeScreen(const ScreenDirectory& directory,
                                       std::optional<std::uint32_t> virtualDisplayID);

}  // namespace duvela::windows
