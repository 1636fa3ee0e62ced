// Gives back to the system what the allocator keeps after a burst of work. A flood of connections
// allocates on the network threads; when it is over the allocator still holds what they freed,
// and the process stays that large until something asks for it back. This looks at the process's
// footprint every `intervalNs` on its queue: once it has risen `thresholdBytes` above what the
// last give-back left (at any time since) and has stopped growing (the burst is over), it gives
// the freed memory back. A give-back in a lull of a burst leaves what was still in use; what the
// rest of the burst frees goes back once it is over. Owned by the application, on the main queue;
// the looks end when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Runtime/Queue.h"

namespace duvela {

class FreedMemoryReturn {
  public:
    struct Options {
        std::uint64_t intervalNs = 10'000'000'000;
        std::size_t thresholdBytes = 16u << 20;
        // The process's footprint (ProcessMemory::footprintMB by default) and the giving back
        // (the C library's by default).
        std::function<std::optional<std::size_t>()> footprint;
        std::function<void()> giveBack;
    };

    static std::unique_ptr<FreedMemoryReturn> start(std::shared_ptr<platform::Queue> queue,
                                                    Options options);
    ~FreedMemoryReturn();
    FreedMemoryReturn(const FreedMemoryReturn&) = delete;
    FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

    // Whether a look that found `now` bytes, after one that found `before`, gives memory back,
    // when the last give-back left `left` (0 before the first) and the most seen since is `peak`.
    static bool shouldGiveBack(std::size_t now, std::size_t before, std::size_t left,
                               std::size_t peak, std::size_t thresholdBytes);

  private:
    explicit FreedMemoryReturn(platform::Timer timer);
    platform::Timer timer_;
};

}  // namespace duvela
