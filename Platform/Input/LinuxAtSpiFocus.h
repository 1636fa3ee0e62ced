// Asks the accessibility layer (AT-SPI over D-Bus) whether the element that has the keyboard
// focus in a process is a password field. The session bus names the accessibility bus
// (org.a11y.Bus); the registry there lists the applications, each a bus name whose process id the
// bus knows; the application's Collection finds its focused element, whose role is compared with
// the password-text role. Any failure (no accessibility bus, the process not registered, no
// Collection, a call past its time limit) answers unknown; an application with nothing focused
// answers notSecure. Thread-safe; one connection, reopened when it breaks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Input/InputService.h"

namespace duvela::platform {

class LinuxAtSpiFocus {
  public:
    struct Options {
        // None: the user's session bus.
        std::optional<std::string> sessionBusAddress;
        double callTimeoutSeconds = 0.25;
    };

    static constexpr std::uint32_t passwordTextRole = 40;
    static constexpr int focusedState = 12;

    explicit LinuxAtSpiFocus(Options options);
    ~LinuxAtSpiFocus();
    LinuxAtSpiFocus(const LinuxAtSpiFocus&) = delete;
    LinuxAtSpiFocus& operator=(const LinuxAtSpiFocus&) = delete;

    FocusedField focusedField(std::int32_t pid);

  private:
    struct Bus;
    Options options_;
    std::mutex mutex_;
    std::unique_ptr<Bus> bus_;
};

}  // namespace duvela::platform
