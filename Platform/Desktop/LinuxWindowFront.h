// Brings a window of this program to the front on the workspace the person looks at, asked of the
// window manager the way its conventions (EWMH) expect: a window on another workspace first moves
// to the current one, then it is made active as a task bar makes a window active, over whatever
// covers it. A window manager keeps an application's own raise and focus requests from taking
// the front (they may steal it from what the person types into); this is only asked for when the
// person opened the program again. Without a window manager, the window is raised and given the
// keyboard focus directly.
//
// The connection is this object's own. Main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace duvela::platform {

class LinuxX11Connection;

class LinuxWindowFront {
  public:
    // `displayName` empty: $DISPLAY. Fails with the reason when no server answers.
    static std::expected<std::unique_ptr<LinuxWindowFront>, std::string> open(
        const std::string& displayName);
    ~LinuxWindowFront();

    // `window`: a top-level window of this program that is shown (its X id).
    void bringForward(unsigned long window);

  private:
    explicit LinuxWindowFront(std::shared_ptr<LinuxX11Connection> connection);
    std::shared_ptr<LinuxX11Connection> connection_;
};

}  // namespace duvela::platform
