// Follows a descriptor that another library owns (a bus connection, for example) from the
// headless main loop: each time it has something to read, a task runs on the main queue, which
// then reads it. The watch ends when it is destroyed; the descriptor stays open, as it belongs to
// its owner. Created and destroyed on the main thread, while the main queue exists.
#pragma once

#include <functional>
#include <memory>

namespace duvela::platform {

class AsioMainQueue;

class DescriptorWatch {
  public:
    // Nothing to watch (no watch) for a negative descriptor.
    static std::unique_ptr<DescriptorWatch> start(AsioMainQueue& main, int fd,
                                                  std::function<void()> readable);
    ~DescriptorWatch();

    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    struct State;

  private:
    explicit DescriptorWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace duvela::platform
