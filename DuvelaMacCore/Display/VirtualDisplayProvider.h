// The interface between the virtual-display session and whatever makes virtual displays: a
// provider that says whether it can make displays, makes one per configuration and reports what it
// found; and the handle of one live display, which keeps it alive, knows its id, carries
// diagnostics for the run log and can replace the display's modes. Handles are owned by the
// session and used on the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"

namespace duvela {

class VirtualDisplayHandle {
  public:
    virtual ~VirtualDisplayHandle() = default;
    virtual std::uint32_t displayID() const = 0;
    virtual const LogFields& diagnostics() const = 0;
    // Lets go of the display so the system removes it; a second call does nothing.
    virtual void release() = 0;
    virtual std::expected<LogFields, VirtualDisplayError> replace(
        const std::vector<LogicalSize>& modes, std::optional<double> refreshRate) = 0;
};

class VirtualDisplayProvider {
  public:
    virtual ~VirtualDisplayProvider() = default;
    virtual std::string name() const = 0;
    virtual std::optional<VirtualDisplayError> unavailableReason() const = 0;
    // `onTerminate` runs on the provider's termination queue when the system ends the display.
    virtual std::expected<std::unique_ptr<VirtualDisplayHandle>, VirtualDisplayError> makeDisplay(
        const VirtualDisplayConfig& config, std::function<void()> onTerminate) = 0;
    virtual std::vector<std::string> verificationReport() const = 0;
};

}  // namespace duvela
