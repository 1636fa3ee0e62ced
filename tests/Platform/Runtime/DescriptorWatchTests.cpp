#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/DescriptorWatchCases.h"

namespace duvela::platform {
namespace {

// The headless loop waits on the descriptor in real time; the manual queue looks at it when the
// test runs the queue. Either way the watch is made through the main queue's interface.
struct AsioLoopDriver {
    AsioMainQueue queue;
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitNs) {
        return queue.pumpUntil(done, limitNs);
    }
};

struct ManualDriver {
    ManualMainQueue queue;
    bool runUntil(const std::function<bool()>& done, std::uint64_t) {
        queue.runUntilIdle();
        return done();
    }
};

using Drivers = ::testing::Types<AsioLoopDriver, ManualDriver>;

}  // namespace
}  // namespace duvela::platform

namespace duvela::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Headless, DescriptorWatchTest, platform::Drivers);
}  // namespace duvela::testing
