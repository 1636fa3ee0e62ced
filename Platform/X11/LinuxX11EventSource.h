// Delivers what an X connection has to read as tasks on a queue: a thread of its own waits for the
// connection's socket and posts `drain` to the queue, which reads the events there (XPending,
// XNextEvent) on the connection owner's queue; the thread waits for that drain before it looks at
// the socket again. Requests the owner makes can leave events in Xlib's buffer without the socket
// showing anything: the owner calls `poke()` after them. A lost connection ends the watch after
// one last drain. Destroying the source stops the thread; no drain starts after that, and one
// that runs at that moment has been posted to the queue already (the owner guards it with a
// weak reference).
#pragma once

#include <functional>
#include <memory>

#include "Platform/Runtime/Queue.h"
#include "Platform/X11/LinuxX11Connection.h"

namespace duvela::platform {

class LinuxX11EventSource {
  public:
    LinuxX11EventSource(std::shared_ptr<LinuxX11Connection> connection,
                        std::shared_ptr<Queue> queue, std::function<void()> drain);
    ~LinuxX11EventSource();
    LinuxX11EventSource(const LinuxX11EventSource&) = delete;
    LinuxX11EventSource& operator=(const LinuxX11EventSource&) = delete;

    // Asks for a drain soon, whatever the socket shows. Any thread.
    void poke();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace duvela::platform
