// The machine's low-power mode from the power-profiles daemon: low power while its active profile
// is "power-saver". The profile is read when the service opens (from
// org.freedesktop.UPower.PowerProfiles, else the daemon's older name net.hadess.PowerProfiles) and
// followed through the daemon's property changes, which the owner delivers by calling process()
// from its event loop whenever fd() is readable. Without a bus or the daemon the mode is off and
// unavailableReason() says why. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Power/PowerMode.h"

namespace duvela::platform {

class LinuxPowerProfiles final : public PowerMode {
  public:
    // `busAddress` absent: the system bus.
    static std::unique_ptr<LinuxPowerProfiles> open(
        const std::optional<std::string>& busAddress = std::nullopt);
    ~LinuxPowerProfiles() override;

    bool lowPowerMode() const override;
    std::optional<std::string> activeProfile() const;
    std::optional<std::string> unavailableReason() const;

    // The bus's descriptor, -1 without a bus.
    int fd() const;
    // Handles every message the bus has for us, without waiting.
    void process();

    struct Impl;

  private:
    explicit LinuxPowerProfiles(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duvela::platform
