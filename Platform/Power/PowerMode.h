// Whether the machine runs in its low-power mode, which keeps the phone's display at 60 Hz.
// LinuxPowerProfiles reads the power-profiles daemon's active profile ("power-saver" is low power;
// without the daemon the mode is off); FixedPowerMode answers what a test set. Main thread.
#pragma once

namespace duvela::platform {

class PowerMode {
  public:
    virtual ~PowerMode() = default;
    virtual bool lowPowerMode() const = 0;
};

class FixedPowerMode final : public PowerMode {
  public:
    bool lowPowerMode() const override { return lowPower; }
    bool lowPower = false;
};

}  // namespace duvela::platform
