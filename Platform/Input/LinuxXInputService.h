// The input service on an X server. Events are posted with XTest, each kind on a connection of
// its own (the pointer's and the keyboard's), so that the two injectors never wait for each
// other; every post ends with a round trip, so what one injector posted is on the server before
// the other goes on. A character the keymap has in the current group is typed on its own key
// (with Shift when its level needs it); any other goes through a spare keycode remapped to the
// character's Unicode keysym, pressed and released, and put back once idle. A character made of
// several code points goes as several key events. The keymap is left as found until a character
// needs a spare keycode; its changes go in one request per run of consecutive keycodes, and only
// what was changed is put back.
//
// Facts: the pointer and its buttons from XQueryPointer; held modifiers from the XKB state; the
// user's own key presses from XInput2 raw events of every device but the XTest one (our posts
// never count as the user typing); the front application from _NET_ACTIVE_WINDOW with its
// _NET_WM_PID, WM_CLASS and /proc/<pid>/exe, followed through property changes on the root
// window; a keyboard grabbed by another client from a grab probe; secure fields from AT-SPI.
// Points map to root pixels through the display layer's map of the displays, read again whenever
// RandR or the registry of virtual displays announce a change.
//
// Thread-safe. A third connection reads its events on the backend's queue (its own serial queue
// unless the owner gives one); the front-application observer runs there.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "Platform/Input/InputLayout.h"
#include "Platform/Input/InputService.h"
#include "Platform/Input/LinuxAtSpiFocus.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class LinuxXInputService final : public InputService {
  public:
    struct Options {
        // Empty: $DISPLAY.
        std::string displayName;
        // Answers that posting is not permitted, whatever the server offers.
        bool denyPosting = false;
        LinuxAtSpiFocus::Options accessibility;
        // Scroll distance of one wheel notch, in points.
        double wheelPointsPerNotch = 40;
        // A spare keycode that typed one character types another only after this long idle.
        double keycodeReuseSeconds = 1.0;
        // Where the events of the server are read; none: a serial queue of the backend's own.
        std::shared_ptr<Queue> queue;
    };

    static std::expected<std::shared_ptr<LinuxXInputService>, std::string> open(Options options);
    ~LinuxXInputService() override;
    LinuxXInputService(const LinuxXInputService&) = delete;
    LinuxXInputService& operator=(const LinuxXInputService&) = delete;

    // The displays as input last saw them.
    InputLayout layout() const;

    bool postingPermitted() override;
    void postMouse(const MouseEvent& event) override;
    void postWheel(const WheelEvent& event) override;
    void postKey(std::uint16_t virtualKey, std::optional<std::int32_t> toProcess) override;
    void postText(std::u16string_view units, std::optional<std::int32_t> toProcess) override;
    std::optional<DisplayPoint> cursorLocation() override;
    bool leftButtonDown() override;
    bool modifiersHeld() override;
    std::optional<double> secondsSinceUserKeyDown() override;
    InputDisplay display(DisplayID display) override;
    bool pointOnAnyDisplay(DisplayPoint point) override;
    std::int32_t ownProcessID() override;
    std::optional<FrontApplication> frontApplication() override;
    FocusedField focusedField(std::int32_t pid) override;
    bool keyboardGrabbedElsewhere() override;
    void setFrontApplicationObserver(std::function<void()> observer) override;

    struct Impl;

  private:
    explicit LinuxXInputService(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace duvela::platform
