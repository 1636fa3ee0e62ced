// The input-events service: posting mouse, scroll-wheel and keyboard events as if a local device
// made them, whether posting is allowed, and the facts the injectors decide on (cursor and button
// state, modifiers, the user's own typing, the front application, secure fields, keyboard grabs,
// display geometry). Positions are global display points, the space of DisplayFacts::bounds: the
// main display's top left corner is the origin and y grows downwards.
//
// Every call is thread-safe and returns promptly (a fact that cannot be read answers "unknown").
// The pointer and keyboard injectors call it from their own queues. The Linux backend posts
// through XTest; the recording double keeps what was posted and answers scripted facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Display/DisplaySystem.h"

namespace duvela::platform {

struct DisplayPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DisplayPoint&) const = default;
};

struct DisplaySize {
    double width = 0;
    double height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// Values chosen to match the event types callers compare in logs and tests.
enum class MouseEventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
};

enum class MouseButton : std::uint8_t { left = 0, right = 1 };

// A button event moves the pointer to `point` first. `clickState` (1 single, 2 double, ...) is
// the count the caller means; 0 leaves it unset.
struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    DisplayPoint point;
    MouseButton button = MouseButton::left;
    std::int64_t clickState = 0;
    bool operator==(const MouseEvent&) const = default;
};

// Scroll amounts in points: vertical > 0 scrolls up (the content moves down), horizontal > 0
// scrolls left. `location` is where the caller meant the wheel to act; a backend whose wheel acts
// at the pointer leaves the pointer where it is.
struct WheelEvent {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    std::optional<DisplayPoint> location;
    bool operator==(const WheelEvent&) const = default;
};

// The special keys by their key codes.
namespace VirtualKey {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t deleteBackward = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t deleteForward = 117;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
}  // namespace VirtualKey

// The application whose window is active (its process may be unknown). `appID` names the
// application for protection rules (on X11 the class of WM_CLASS), `executablePath` is its program
// file.
struct FrontApplication {
    std::optional<std::int32_t> pid;
    std::optional<std::string> appID;
    std::optional<std::string> executablePath;
    std::optional<std::string> name;
    bool operator==(const FrontApplication&) const = default;
};

// What the accessibility layer says of the element that has the keyboard focus in a process.
enum class FocusedField { notSecure, secure, unknown };

// A display as input sees it: its bounds in points and the pixel size of its current mode.
struct InputDisplay {
    std::optional<PointRect> bounds;
    std::optional<DisplaySize> modePixelSize;
    bool operator==(const InputDisplay&) const = default;
};

class InputService {
  public:
    virtual ~InputService() = default;

    // Whether this process may post events at all.
    virtual bool postingPermitted() = 0;

    virtual void postMouse(const MouseEvent& event) = 0;
    virtual void postWheel(const WheelEvent& event) = 0;
    // One press and release. With `toProcess`, only when that process owns the active window.
    virtual void postKey(std::uint16_t virtualKey, std::optional<std::int32_t> toProcess) = 0;
    // One press and release that types the given UTF-16 text.
    virtual void postText(std::u16string_view units, std::optional<std::int32_t> toProcess) = 0;

    // None when the pointer cannot be read.
    virtual std::optional<DisplayPoint> cursorLocation() = 0;
    // The left button of a real device is held.
    virtual bool leftButtonDown() = 0;
    // Shift, Control, Alt, Super or AltGr is held (Caps Lock and Num Lock do not count).
    virtual bool modifiersHeld() = 0;
    // Seconds since a real keyboard (never this process's posts) last pressed a key.
    virtual std::optional<double> secondsSinceUserKeyDown() = 0;

    virtual InputDisplay display(DisplayID display) = 0;
    // Whether the point lies on some display.
    virtual bool pointOnAnyDisplay(DisplayPoint point) = 0;

    virtual std::int32_t ownProcessID() = 0;
    virtual std::optional<FrontApplication> frontApplication() = 0;
    virtual FocusedField focusedField(std::int32_t pid) = 0;
    // Another client holds the keyboard grabbed (a screen locker, an authentication prompt).
    virtual bool keyboardGrabbedElsewhere() = 0;

    // Called, on a thread of the service, each time the front application changes; an empty
    // function stops the calls.
    virtual void setFrontApplicationObserver(std::function<void()> observer) = 0;
};

}  // namespace duvela::platform
