// The screens blanking and coming back, from the X server's screen saver (MIT-SCREEN-SAVER): its
// activation is `screensDidSleep`, its end `screensDidWake`. Screen lockers that blank through the
// server's screen saver are seen too. The connection is this object's own; the owner calls
// process() from its event loop whenever fd() is readable, and observers run inside it, on the main
// thread. open() fails with the reason when the server or its extension is missing.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Platform/Display/SessionEvents.h"

namespace duvela::platform {

class LinuxX11Connection;

class LinuxScreenSaverEvents final : public SessionEvents {
  public:
    // `displayName` empty: $DISPLAY.
    static std::expected<std::unique_ptr<LinuxScreenSaverEvents>, std::string> open(
        const std::string& displayName);
    ~LinuxScreenSaverEvents() override;

    std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) override;
    void removeObserver(std::uint64_t token) override;
    int fd() const;
    // Handles every event the server has sent, without waiting.
    void process();

  private:
    LinuxScreenSaverEvents(std::shared_ptr<LinuxX11Connection> connection, int eventBase);
    void deliver(SessionEvent event);

    std::shared_ptr<LinuxX11Connection> connection_;
    int eventBase_ = 0;
    std::map<std::uint64_t, std::pair<SessionEvent, std::function<void()>>> observers_;
    std::uint64_t next_ = 1;
};

}  // namespace duvela::platform
