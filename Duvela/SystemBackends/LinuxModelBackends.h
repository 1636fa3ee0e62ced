// The model's readers and observers on this Linux desktop, made once by the program before the
// model and kept as long as it:
// - Wi-Fi power and band from the Wi-Fi reader (none without a Wi-Fi interface);
// - posting input and accessibility trust: the display offers XTest;
// - screen capture: the display answers an image request on its root window (never prompts), and
//   the permission requests answer the same checks, since nothing here can prompt;
// - low power: the power-profiles daemon's "power-saver" profile, followed as it changes;
// - the continuous clock (CLOCK_BOOTTIME) for the accept-start gap;
// - after the launch, observe(model): a change of low power runs handlePowerStateChange; the
//   screens blanking (the X screen saver) or the machine going to sleep (logind) expires the
//   pairing session with "screens_sleep", the session turning inactive with "session_inactive".
// What a machine lacks (no display, no bus, no daemon) answers as a machine without the facility.
// Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

namespace platform {
class PowerMode;
class SessionEvents;
class WiFiReader;
class LinuxDesktopAccess;
}  // namespace platform

struct LinuxSystemDeps {
    // The queue the buses and the display are read on; the model's main queue.
    std::shared_ptr<platform::MainQueue> main = nullptr;
    // The X display the program shows on; empty: $DISPLAY.
    std::string xDisplay = {};
    // Where the power-profiles daemon and logind are asked; absent: the system bus.
    std::optional<std::string> busAddress = std::nullopt;
    // Test rigs leave the buses out.
    bool systemBuses = true;
    // Given ones replace the machine's own (tests, or a program that already holds them).
    std::shared_ptr<platform::WiFiReader> wifi = nullptr;
    std::shared_ptr<platform::PowerMode> power = nullptr;
    std::shared_ptr<platform::SessionEvents> sessionEvents = nullptr;
};

class LinuxModelBackends {
  public:
    ~LinuxModelBackends();
    LinuxModelBackends(const LinuxModelBackends&) = delete;
    LinuxModelBackends& operator=(const LinuxModelBackends&) = delete;

    // Follows low power and the session into the model until this object or the model ends.
    void observe(const std::shared_ptr<MacAppModel>& model);
    // Reads low power again and tells the model when it turned (the daemon's changes arrive here
    // by themselves; a given PowerMode's owner calls it).
    void powerMayHaveChanged();

    struct Parts;

  private:
    friend std::shared_ptr<LinuxModelBackends> addLinuxBackends(MacAppModel::Services& services,
                                                                LinuxSystemDeps deps);
    LinuxModelBackends();
    std::shared_ptr<Parts> parts_;
};

// Fills the model's system slots and its screen-capture, permission-request and continuous-clock
// slots; slots already filled are left as they are. Keep the result as long as the model.
std::shared_ptr<LinuxModelBackends> addLinuxBackends(MacAppModel::Services& services,
                                                     LinuxSystemDeps deps);

}  // namespace duvela
