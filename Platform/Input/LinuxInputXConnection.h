// One Xlib connection of the input backend, with its own record of X errors: a request that fails
// becomes a value (ErrorTrap) and never ends the process, and a server that goes away marks the
// connection lost instead of exiting. Used by one thread at a time (under its owner's lock);
// `lost()` may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace duvela::platform {

class LinuxInputXConnection {
  public:
    // `displayName` empty: $DISPLAY. None when no server answers.
    static std::shared_ptr<LinuxInputXConnection> open(const std::string& displayName);
    ~LinuxInputXConnection();
    LinuxInputXConnection(const LinuxInputXConnection&) = delete;
    LinuxInputXConnection& operator=(const LinuxInputXConnection&) = delete;

    _XDisplay* display() const { return dpy_; }
    unsigned long root() const { return root_; }
    int screen() const { return screen_; }
    int fd() const;
    bool lost() const;

    // Brackets requests whose X errors the caller wants as a value.
    class ErrorTrap {
      public:
        static constexpr int connectionLost = -1;
        explicit ErrorTrap(LinuxInputXConnection& connection);
        // Waits until the server has handled the requests made since the trap was set; the first
        // error code among them, 0 for none.
        int finish();

      private:
        LinuxInputXConnection& connection_;
        unsigned long first_;
    };

    struct Shared;

  private:
    LinuxInputXConnection() = default;
    _XDisplay* dpy_ = nullptr;
    unsigned long root_ = 0;
    int screen_ = 0;
    std::unique_ptr<Shared> shared_;
};

}  // namespace duvela::platform
