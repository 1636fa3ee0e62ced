// One Xlib connection to an X server, the only way this program opens one. A server that goes
// away (killed, crashed, shut down) never ends the process: the connection turns `lost()`, every
// later request returns at once with an empty reply, and the owner finds out by asking. X errors
// are kept per connection, so that an error on one connection (the capture thread's, say) can
// never fail a request on another; Xlib's default handlers, which print and exit, are never
// reached. The connection is used by one thread at a time (its owner's queue, or under the
// owner's lock); `lost()` may be read from any thread. Closed when the last owner lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct _XDisplay;

namespace duvela::platform {

enum class X11ConnectionError {
    unreachable = 1,  // no server answers at that name
};

std::string_view description(X11ConnectionError error);

class LinuxX11Connection {
  public:
    // `displayName` empty: $DISPLAY.
    static std::expected<std::shared_ptr<LinuxX11Connection>, X11ConnectionError> open(
        const std::string& displayName);
    // Puts the quiet handler of a lost server back after a toolkit replaced it with one that ends
    // the process from whichever thread met the loss. A toolkit's own connection still ends the
    // process on its loss, from the thread that uses it; these connections are marked lost.
    static void keepLossQuiet();
    ~LinuxX11Connection();
    LinuxX11Connection(const LinuxX11Connection&) = delete;
    LinuxX11Connection& operator=(const LinuxX11Connection&) = delete;

    _XDisplay* display() const { return dpy_; }
    unsigned long root() const { return root_; }
    int screen() const { return screen_; }
    // The socket, for waiting on it (never read it directly: Xlib owns its buffer).
    int fd() const;
    // The server's name as Xlib reports it (":2"), whatever name it was opened with.
    const std::string& name() const { return name_; }
    // The server went away or the connection broke; nothing on it will work again.
    bool lost() const;
    // Errors that arrived outside any trap (a request whose failure nobody asked about).
    std::uint64_t untrappedErrors() const;

    // Brackets requests whose X errors the caller wants as a value. Errors are matched by request
    // serial, so a trap sees only its own connection's errors and only those of its requests.
    class ErrorTrap {
      public:
        static constexpr int connectionLost = -1;

        explicit ErrorTrap(LinuxX11Connection& connection);
        // Waits until the server has handled the requests made since the trap was set and
        // returns the first error code among them: 0 for none, `connectionLost` when the
        // connection went down.
        int finish();

      private:
        LinuxX11Connection& connection_;
        unsigned long first_;
    };

    struct Shared;

  private:
    LinuxX11Connection() = default;

    _XDisplay* dpy_ = nullptr;
    unsigned long root_ = 0;
    int screen_ = 0;
    std::string name_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace duvela::platform
