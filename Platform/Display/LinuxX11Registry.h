// The registry of virtual displays that every running copy keeps on the X server's root window:
// one property holding, as JSON, each display's identity, modes, current mode and place, and the
// host output stretched over a grown screen. Any client of the session can write the property,
// so reading it never fails: malformed text reads as an empty registry, malformed entries are
// left out. A pure codec; the X11 display reads and writes the property.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Display/DisplaySystem.h"

namespace duvela::platform::x11 {

inline constexpr const char* registryProperty = "_DUVELA_VIRTUAL_DISPLAYS";

struct ModeEntry {
    std::int64_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
};

struct Entry {
    DisplayID id = 0;  // the id of the display's window
    std::string name;
    std::uint32_t vendor = 0, product = 0, serial = 0, maxPixelsWide = 0, maxPixelsHigh = 0;
    double widthMillimeters = 0, heightMillimeters = 0;
    std::uint64_t output = 0;  // 0: the display is a RandR monitor on a grown screen
    std::vector<ModeEntry> modes;
    int current = -1;
    std::int64_t x = 0, y = 0;  // root pixels
};

struct Stretch {
    std::uint64_t output = 0, mode = 0;  // the host output and its own mode before stretching
};

struct Registry {
    std::vector<Entry> entries;
    std::optional<Stretch> stretch;
};

std::string encodeRegistry(const Registry& registry);
Registry decodeRegistry(std::string_view text);

}  // namespace duvela::platform::x11
