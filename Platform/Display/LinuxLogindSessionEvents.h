// Sleep, wake and session switches from logind over the system bus: the manager's PrepareForSleep
// signal (true: going to sleep, false: woken) and the Active property of this process's session.
// The owner calls process() from its event loop (the bus's file descriptor is fd()); observers run
// inside it, on the main thread. Without a system bus or a session, open() fails with the reason
// and the owner runs without these events.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Display/SessionEvents.h"

namespace duvela::platform {

class LinuxLogindSessionEvents final : public SessionEvents {
  public:
    // `busAddress` absent: the system bus (tests run a private one).
    static std::expected<std::unique_ptr<LinuxLogindSessionEvents>, std::string> open(
        const std::optional<std::string>& busAddress = std::nullopt);
    ~LinuxLogindSessionEvents() override;

    std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) override;
    void removeObserver(std::uint64_t token) override;
    int fd() const;
    // Handles every message the bus has for us, without waiting.
    void process();

    struct Impl;

  private:
    explicit LinuxLogindSessionEvents(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duvela::platform
