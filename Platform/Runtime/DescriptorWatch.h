// Follows a descriptor that another library owns (a bus connection, for example) from the main
// queue: each time it has something to read, a task runs on the main queue, which then reads it.
// The main queue's own loop serves it, whichever loop that is. The watch ends when it is
// destroyed; the descriptor stays open, as it belongs to its owner. Created and destroyed on the
// main thread, while the main queue exists.
#pragma once

#include <memory>

#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class DescriptorWatch {
  public:
    // Nothing to watch (no watch) for a negative descriptor.
    static std::unique_ptr<DescriptorWatch> start(MainQueue& main, int fd, Task readable);
    virtual ~DescriptorWatch() = default;

    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  protected:
    DescriptorWatch() = default;
};

}  // namespace duvela::platform
