// Wakes the machine's sleeping displays on the phone's request, as user activity would: the
// screen saver is reset and the displays are powered on. LinuxProcessActivities does it through
// the X server; RecordingDisplayWake counts the requests of a test. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::platform {

class DisplayWake {
  public:
    virtual ~DisplayWake() = default;
    // 0 when the wake was declared; otherwise a status that names the failure (logged as is).
    virtual std::int32_t wakeDisplays(std::string_view reason) = 0;
};

class RecordingDisplayWake final : public DisplayWake {
  public:
    std::int32_t wakeDisplays(std::string_view reason) override {
        reasons.emplace_back(reason);
        return status;
    }

    std::vector<std::string> reasons;
    std::int32_t status = 0;
};

}  // namespace duvela::platform
