// Stateless probes of the displays: the online list, the description of one display, its modes,
// the selection of a mode, a bounded wait that keeps events flowing, and the on-screen windows
// with the display each one is on. Each call asks the display service afresh; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaBase/Geometry.h"
#include "DuvelaCommon/JSONValue.h"
#include "Platform/Display/DisplaySystem.h"

namespace duvela {

// The vendor number this system's own virtual displays carry.
inline constexpr std::uint32_t ownDisplayVendorID = 31354;

struct DisplayInfo {
    std::uint32_t id = 0;
    bool isActive = false;
    bool isMain = false;
    bool isBuiltin = false;
    bool isAsleep = false;
    std::uint32_t vendor = 0;
    std::uint32_t model = 0;
    std::uint32_t serial = 0;
    PointRect bounds;
    std::int64_t modeWidth = 0, modeHeight = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
    double rotation = 0;
    std::uint32_t mirrorOf = 0;

    bool isOwnVirtualDisplay() const;
    JSONValue logFields() const;
    // Without "serial" unless the display is one of this system's own.
    JSONValue redactedLogFields() const;
    bool operator==(const DisplayInfo&) const = default;
};

// Runs the event loop for at most one slice of the given seconds: the main queue and the display
// server's events.
using EventPump = std::function<void(double sliceSeconds)>;

struct DisplayProbe {
    static std::vector<std::uint32_t> onlineDisplayIDs(platform::DisplaySystem& system);
    static bool isOnline(platform::DisplaySystem& system, std::uint32_t id);
    // Mode fields 0 without a current mode, also for 0 or an id that names no display.
    static DisplayInfo info(platform::DisplaySystem& system, std::uint32_t id);
    static std::vector<DisplayInfo> allDisplays(platform::DisplaySystem& system);
};

struct DisplayModeControl {
    static JSONValue::Array modeList(platform::DisplaySystem& system, std::uint32_t id);
    // The switch's result code, or none when no mode matches.
    static std::optional<std::int32_t> select(platform::DisplaySystem& system, std::uint32_t id,
                                              std::int64_t width, std::int64_t height,
                                              std::int64_t pixelWidth, std::int64_t pixelHeight,
                                              bool requireUsable,
                                              std::optional<double> refreshRate);
    static bool refreshMatches(double modeRate, std::optional<double> requested);
    // Seconds until the condition held, or none after the time-out. The condition is tested
    // before any waiting; between tests the pump runs one slice.
    static std::optional<double> waitPumpingEvents(double timeoutSeconds, double sliceSeconds,
                                                   const std::function<bool()>& condition,
                                                   const EventPump& pump);
};

struct WindowInfo {
    std::int64_t number = 0;
    std::int64_t pid = 0;
    std::string owner;
    std::int64_t layer = 0;
    PointRect bounds;
    bool operator==(const WindowInfo&) const = default;
};

struct WindowGeometry {
    struct Choice {
        std::uint32_t displayID = 0;
        double area = 0;
    };
    static std::optional<Choice> displayFor(
        const PointRect& rect, std::span<const std::pair<std::uint32_t, PointRect>> displays);
};

struct WindowProbe {
    struct Placement {
        WindowInfo window;
        std::optional<std::uint32_t> displayID;
    };
    static std::vector<WindowInfo> windows(platform::DisplaySystem& system);
    static std::vector<Placement> placements(platform::DisplaySystem& system,
                                             std::optional<std::vector<DisplayInfo>> displays);
};

}  // namespace duvela
