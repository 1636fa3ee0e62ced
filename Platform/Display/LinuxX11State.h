// What the X11 display backend reads from the server in one go: the RandR screen resources, the
// registry of virtual displays, the monitors, and from these the displays (the hosts' outputs,
// the main one first, then the virtual displays in registry order) with their pixels on the root
// window and their bounds in points. `Server` is the connection with the atoms the backend uses;
// it reads a `State` and writes the registry. Internal to the display layer: the X11 display, its
// commit and window list, and the display map share it. One thread at a time per connection.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Display/DisplaySystem.h"
#include "Platform/Display/LinuxX11Registry.h"
#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform::x11 {

inline constexpr const char* hostMonitorName = "DUVELA-HOST";
inline constexpr const char* stretchModePrefix = "duvela-stretch-";

// The RandR monitor of a virtual display on a grown screen.
std::string monitorName(DisplayID id);
double modeRefresh(const XRRModeInfo& mode);
bool startsWith(std::string_view s, std::string_view prefix);

// One display as read from the server, and the target of a commit.
struct Disp {
    DisplayID id = 0;
    bool isVirtual = false;
    std::string name;     // the output's name, or the name the virtual display was made with
    std::string monitor;  // the RandR monitor that shows it
    RROutput output = 0;
    RRCrtc crtc = 0;
    RRMode mode = 0;  // host: its own mode (not the stretch)
    Rotation rotation = RR_Rotate_0;
    bool builtin = false;
    std::uint32_t vendor = 0, model = 0, serial = 0;
    unsigned long mmWidth = 0, mmHeight = 0;
    int entry = -1;
    bool active = false;
    PixelRect pixels;
    std::optional<DisplayModeFacts> current;
    PointRect points;
    DisplayID mirrorOf = 0;
};

struct ResourcesDeleter {
    void operator()(XRRScreenResources* r) const {
        if (r) XRRFreeScreenResources(r);
    }
};

struct State {
    std::unique_ptr<XRRScreenResources, ResourcesDeleter> res;
    Registry reg;
    std::vector<Disp> displays;  // main first
    std::vector<std::pair<std::string, PixelRect>> monitors;
    // CRTCs still showing a virtual display of a copy that ended without removing it.
    std::vector<RRCrtc> leftovers;
    DisplayID main = 0;

    Disp* find(DisplayID id);
    const XRRModeInfo* modeInfo(RRMode id) const;
    const XRRModeInfo* modeNamed(const std::string& name) const;
    const PixelRect* monitor(const std::string& name) const;
    // Recomputes every display's bounds in points and what it mirrors from its pixels.
    void computePoints();
    DisplayFacts factsOf(const Disp& d) const;
};

struct Server {
    std::shared_ptr<LinuxX11Connection> connection;
    Display* dpy = nullptr;
    Window root = 0;
    Atom registryAtom = 0, utf8Atom = 0, edidAtom = 0;

    // Interns the atoms; none when the server has no RandR 1.5.
    static std::optional<Server> on(std::shared_ptr<LinuxX11Connection> connection);

    Registry readRegistry();
    void writeRegistry(const Registry& registry);
    // Whether a display's window still exists and is still one of ours: the server reuses the
    // ids of a client that went away, possibly for a window that is not a display's.
    bool windowAlive(Window window);
    // An empty state (no resources) when the connection is lost.
    State readState();
};

}  // namespace duvela::platform::x11
