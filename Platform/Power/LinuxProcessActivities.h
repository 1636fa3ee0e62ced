// Process activities and the display wake on Linux. The streaming activity is a logind sleep
// inhibitor in delay mode ("sleep", mode "delay"): a file descriptor held while the activity
// lasts. It lets the system sleep when idle or when the user asks, but holds the suspend back for
// the few seconds logind grants, so a stream is never cut without the session's sleep signal.
// Keeping the displays awake suspends the X screen saver and turns DPMS off (back on when the last
// such activity ends, if it was on before). Waking the displays resets the screen saver and forces
// DPMS on.
//
// Opening never fails: without a system bus or logind, or without an X display or its
// screen-saver and DPMS extensions, the kind concerned reports itself unavailable and its
// activities hold nothing. The X connection is this service's own. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Power/DisplayWake.h"
#include "Platform/Power/ProcessActivities.h"

namespace duvela::platform {

class LinuxProcessActivities final : public ProcessActivities, public DisplayWake {
  public:
    struct Where {
        std::optional<std::string> busAddress;  // absent: the system bus
        std::optional<std::string> xDisplay;    // absent: $DISPLAY
    };

    // Status of a wake without an X display.
    static constexpr std::int32_t noDisplayStatus = 1;

    static std::unique_ptr<LinuxProcessActivities> open(const Where& where);
    ~LinuxProcessActivities() override;

    std::unique_ptr<ProcessActivity> begin(ActivityKind kind, std::string_view reason) override;
    std::optional<std::string> unavailableReason(ActivityKind kind) const override;
    std::int32_t wakeDisplays(std::string_view reason) override;

    struct Impl;

  private:
    explicit LinuxProcessActivities(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace duvela::platform
