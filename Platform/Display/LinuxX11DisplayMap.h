// Where each display of an X server lies, for the backends that work on the root window: capture
// grabs a display's pixels there and input injection places the pointer there. For every active
// display it gives the id the display service knows it by, the RandR monitor that shows it, its
// rectangle of root-window pixels, its bounds in points and its pixels per point. The display
// layer owns this mapping so that every backend agrees with the display service; each call reads
// the server afresh on the caller's connection (one thread at a time, as the connection).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/DisplaySystem.h"
#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

class LinuxX11DisplayMap {
  public:
    struct Place {
        DisplayID id = 0;
        std::string monitor;
        PixelRect pixels;  // root window
        PointRect points;  // the display service's bounds
        double pixelsPerPoint = 1;
        bool main = false;
        double refreshHz = 0;  // its mode's refresh rate; 0 when the mode reports none
        bool operator==(const Place&) const = default;
    };

    // None when the server has no RandR 1.5.
    static std::optional<LinuxX11DisplayMap> on(std::shared_ptr<LinuxX11Connection> connection);
    ~LinuxX11DisplayMap();
    LinuxX11DisplayMap(LinuxX11DisplayMap&&) noexcept;
    LinuxX11DisplayMap& operator=(LinuxX11DisplayMap&&) noexcept;

    // The active displays that show pixels, the main one first; none when the server cannot be
    // read (its connection is lost).
    std::optional<std::vector<Place>> places();
    std::optional<Place> place(DisplayID id);

  private:
    struct Impl;
    explicit LinuxX11DisplayMap(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duvela::platform
