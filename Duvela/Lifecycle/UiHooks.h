// The windows the engine's changes open or close, as the model asks for them: the small window a
// new user drags onto the phone's display, and the notice shown when a phone connects for the
// first time. The tray application implements them; tests record the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace duvela {

class UiHooks {
  public:
    enum class Side { left, right, above, below };

    virtual ~UiHooks() = default;

    // The display the open drag-try window was opened for; none when no window is open.
    virtual std::optional<std::optional<std::uint32_t>> dragTryWindowDisplay() const = 0;
    virtual void openDragTryWindow(std::uint32_t displayID, Side side) = 0;
    virtual void closeDragTryWindow() = 0;
    // Shows the first-connect notice on the screen beside the virtual display (the main screen
    // without one); returns the id of the screen it went to, none when there is no screen.
    virtual std::optional<std::uint32_t> showFirstConnectNotice(
        Side side, bool tryWindowShown, std::optional<std::uint32_t> virtualDisplayID) = 0;
};

}  // namespace duvela
