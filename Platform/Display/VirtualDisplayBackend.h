// What the virtual-display classes of the registry need from the display server: make a display
// with an identity, give it modes, remove it. The X11 display (LinuxX11Display) and the scripted
// display (ScriptedDisplaySystem) implement it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/DisplaySystem.h"

namespace duvela::platform {

struct VirtualDisplayRequest {
    std::string name;
    std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
    double widthMillimeters = 0, heightMillimeters = 0;
    std::uint32_t vendor = 0, product = 0, serial = 0;
    // Called on the main thread when the display server ends the display by itself.
    std::function<void()> terminated;
};

// One mode as handed over: a size in the units the caller chose, and a rate in Hz.
struct VirtualDisplayModeRequest {
    std::uint32_t width = 0, height = 0;
    double refreshRate = 0;
};

class VirtualDisplayBackend {
  public:
    virtual ~VirtualDisplayBackend() = default;
    // The new display's id (never 0), or none when the server cannot make one.
    virtual std::optional<DisplayID> createVirtualDisplay(const VirtualDisplayRequest& request) = 0;
    // With hiDPI each mode W x H is offered as W x H points at twice the pixels and, when both
    // sides are even, as W/2 x H/2 points at W x H pixels, so that callers may state modes in
    // points or in pixels; modes beyond the display's maximum pixel sides are left out. The first
    // offered mode becomes the current one. False when no mode could be taken.
    virtual bool applyVirtualDisplaySettings(
        DisplayID display, bool hiDPI, const std::vector<VirtualDisplayModeRequest>& modes) = 0;
    virtual void removeVirtualDisplay(DisplayID display) = 0;
};

// Calls `offer(width, height, pixelWidth, pixelHeight, refreshRate)` for each mode that
// applyVirtualDisplaySettings offers for `modes`, in order, before any limit is applied.
template <class Offer>
void forEachOfferedMode(const std::vector<VirtualDisplayModeRequest>& modes, bool hiDPI,
                        Offer&& offer) {
    for (const auto& m : modes) {
        const std::int64_t w = m.width, h = m.height;
        if (hiDPI) {
            offer(w, h, 2 * w, 2 * h, m.refreshRate);
            if (w % 2 == 0 && h % 2 == 0) offer(w / 2, h / 2, w, h, m.refreshRate);
        } else {
            offer(w, h, w, h, m.refreshRate);
        }
    }
}

}  // namespace duvela::platform
