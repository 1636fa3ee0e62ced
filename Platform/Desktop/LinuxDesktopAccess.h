// What an X display lets this program do without asking anyone: post input events (the server
// offers the XTest extension) and read the screen (the root window answers a one-pixel image
// request). Neither check prompts or changes anything on the display. The connection is this
// object's own; a server that goes away turns both answers false. Main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace duvela::platform {

class LinuxX11Connection;

class LinuxDesktopAccess {
  public:
    // `displayName` empty: $DISPLAY. Fails with the reason when no server answers.
    static std::expected<std::unique_ptr<LinuxDesktopAccess>, std::string> open(
        const std::string& displayName);
    ~LinuxDesktopAccess();

    bool mayPostEvents() const;
    bool screenReadable() const;

  private:
    explicit LinuxDesktopAccess(std::shared_ptr<LinuxX11Connection> connection);
    std::shared_ptr<LinuxX11Connection> connection_;
};

}  // namespace duvela::platform
