// The display service: the online displays with their facts and modes, mode switching, the
// arrangement transaction and reconfiguration callbacks. Coordinates follow one model: display
// bounds are in points in a global space whose origin is the main display's top left corner, y
// growing downwards; a display's pixel size is its size in points times its scale. Owned by whoever
// made it (the application's X11 connection, or a test's scripted double); used on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaBase/Geometry.h"

namespace duvela::platform {

using DisplayID = std::uint32_t;

struct DisplayModeFacts {
    std::int64_t width = 0, height = 0;  // points
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;  // 0 when the mode reports no rate
    bool usableForDesktop = true;
    std::uint64_t modeID = 0;  // the backend's handle, passed back to setMode
    bool operator==(const DisplayModeFacts&) const = default;
};

struct DisplayFacts {
    DisplayID id = 0;
    bool active = false;
    bool main = false;
    bool builtin = false;
    bool asleep = false;
    std::uint32_t vendor = 0, model = 0, serial = 0;
    PointRect bounds;       // points
    PixelRect pixelBounds;  // root pixels
    std::optional<DisplayModeFacts> currentMode;
    double rotation = 0;     // degrees
    DisplayID mirrorOf = 0;  // 0 when the display mirrors none
    std::string name;        // the output or monitor name, for diagnostics and capture
};

// Change flags handed to reconfiguration callbacks.
namespace DisplayChange {
inline constexpr std::uint32_t begin = 0x1;
inline constexpr std::uint32_t moved = 0x2;
inline constexpr std::uint32_t setMain = 0x4;
inline constexpr std::uint32_t setMode = 0x8;
inline constexpr std::uint32_t add = 0x10;
inline constexpr std::uint32_t remove = 0x20;
inline constexpr std::uint32_t enabled = 0x100;
inline constexpr std::uint32_t disabled = 0x200;
inline constexpr std::uint32_t mirror = 0x400;
inline constexpr std::uint32_t unMirror = 0x800;
inline constexpr std::uint32_t desktopShapeChanged = 0x1000;
}  // namespace DisplayChange

// Why a display operation failed. The numbers are the result codes that callers and the run log
// compare (0 is success, never an error).
enum class DisplayError : std::int32_t {
    failure = 1000,
    illegalArgument = 1001,
    invalidConnection = 1002,
    cannotComplete = 1004,
    rangeCheck = 1007,
};
using DisplayOutcome = std::expected<void, DisplayError>;

// The result code of an outcome: 0, or the error's number.
constexpr std::int32_t statusCode(const DisplayOutcome& outcome) {
    return outcome ? 0 : static_cast<std::int32_t>(outcome.error());
}

// One top-level window as the window list reports it.
struct WindowFacts {
    std::int64_t number = 0;
    std::int64_t pid = 0;
    std::optional<std::string> owner;
    std::int64_t layer = 0;  // 0 for ordinary application windows
    PointRect bounds;        // points
};

enum class ConfigureScope { forAppOnly, forSession, permanently };

// One arrangement transaction: origins set in it take effect together on complete.
class DisplayConfiguration {
  public:
    virtual ~DisplayConfiguration() = default;
    virtual DisplayOutcome setOrigin(DisplayID display, std::int32_t x, std::int32_t y) = 0;
    virtual DisplayOutcome complete(ConfigureScope scope) = 0;
    virtual DisplayOutcome cancel() = 0;
};

class DisplaySystem {
  public:
    using ReconfigurationCallback = std::function<void(DisplayID, std::uint32_t flags)>;

    virtual ~DisplaySystem() = default;

    // Online displays: the main display first, then the others in the server's order. None when
    // the query fails.
    virtual std::optional<std::vector<DisplayID>> onlineDisplays() = 0;
    virtual DisplayID mainDisplay() = 0;
    // None for an id that names no online display.
    virtual std::optional<DisplayFacts> facts(DisplayID display) = 0;
    // Every mode of the display, low-resolution duplicates included; none when there is no list.
    virtual std::optional<std::vector<DisplayModeFacts>> modes(DisplayID display) = 0;
    virtual DisplayOutcome setMode(DisplayID display, const DisplayModeFacts& mode) = 0;
    // The transaction; a service may succeed without making one (null).
    virtual std::expected<std::unique_ptr<DisplayConfiguration>, DisplayError>
    beginConfiguration() = 0;

    // The on-screen windows, front to back, without desktop elements.
    virtual std::vector<WindowFacts> onScreenWindows() { return {}; }

    virtual std::uint64_t addReconfigurationCallback(ReconfigurationCallback callback) = 0;
    virtual void removeReconfigurationCallback(std::uint64_t token) = 0;
    // Reads what the display server sent, waiting at most `seconds` for the first event, and runs
    // the reconfiguration callbacks for what changed.
    virtual void processEvents(double seconds) = 0;
};

}  // namespace duvela::platform
