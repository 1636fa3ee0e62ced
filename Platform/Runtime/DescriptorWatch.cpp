/*
 * Answers a negative descriptor with null and leaves the others to the queue's own watch.
 */
#include "Platform/Runtime/DescriptorWatch.h"

namespace duvela::platform {

std::unique_ptr<DescriptorWatch> DescriptorWatch::start(MainQueue& main, int fd, Task readable) {
    if (fd < 0) return nullptr;
    return main.watchReadable(fd, std::move(readable));
}

}  // namespace duvela::platform
