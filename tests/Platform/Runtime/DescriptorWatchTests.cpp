#include "Platform/Runtime/DescriptorWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela::platform {
namespace {

constexpr std::uint64_t ms = 1'000'000;

struct Pipe {
    Pipe() {
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ends[0] = ends[1] = -1;
    }
    ~Pipe() {
        for (int end : ends)
            if (end >= 0) ::close(end);
    }
    bool write(char c) const { return ::write(ends[1], &c, 1) == 1; }
    int readAll() const {
        int count = 0;
        char c;
        while (count < 1000 && ::read(ends[0], &c, 1) == 1) ++count;
        return count;
    }
    int ends[2];
};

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

template <typename Driver>
class DescriptorWatchTest : public ::testing::Test {
  protected:
    MainQueue& main() { return driver.queue; }
    Driver driver;
    Pipe pipe;
};

using Drivers = ::testing::Types<AsioLoopDriver, ManualDriver>;
TYPED_TEST_SUITE(DescriptorWatchTest, Drivers);

TYPED_TEST(DescriptorWatchTest, RunsItsTaskOnTheMainQueueWhileTheDescriptorHasSomethingToRead) {
    auto& pipe = this->pipe;
    ASSERT_GE(pipe.ends[0], 0);
    int calls = 0;
    int read = 0;
    bool onMain = true;
    auto watch = DescriptorWatch::start(this->main(), pipe.ends[0], [&] {
        ++calls;
        onMain = onMain && this->main().isCurrent();
        // Half of what waits: the rest wakes the watch again.
        char c;
        if (::read(pipe.ends[0], &c, 1) == 1) ++read;
    });
    ASSERT_TRUE(watch);
    EXPECT_FALSE(this->driver.runUntil([&] { return calls > 0; }, 20 * ms))
        << "nothing to read yet";

    ASSERT_TRUE(pipe.write('a') && pipe.write('b'));
    EXPECT_TRUE(this->driver.runUntil([&] { return read == 2; }, 10'000 * ms));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMain);

    // Ended: nothing runs any more, and the descriptor is still its owner's.
    watch.reset();
    ASSERT_TRUE(pipe.write('c'));
    EXPECT_FALSE(this->driver.runUntil([&] { return calls > 2; }, 50 * ms));
    EXPECT_EQ(pipe.readAll(), 1);

    EXPECT_FALSE(DescriptorWatch::start(this->main(), -1, [] {}));
}

TYPED_TEST(DescriptorWatchTest, ATaskMayEndItsOwnWatchAndAnotherWatchCarriesOn) {
    auto& pipe = this->pipe;
    ASSERT_GE(pipe.ends[0], 0);
    Pipe other;
    ASSERT_GE(other.ends[0], 0);
    int firstCalls = 0;
    int otherCalls = 0;
    std::unique_ptr<DescriptorWatch> first;
    first = DescriptorWatch::start(this->main(), pipe.ends[0], [&] {
        ++firstCalls;
        // Left unread: only the end of the watch stops it.
        first.reset();
    });
    auto second = DescriptorWatch::start(this->main(), other.ends[0], [&] {
        ++otherCalls;
        other.readAll();
    });
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(pipe.write('a') && other.write('b'));
    EXPECT_TRUE(
        this->driver.runUntil([&] { return firstCalls > 0 && otherCalls > 0; }, 10'000 * ms));
    EXPECT_FALSE(first);
    ASSERT_TRUE(other.write('c'));
    EXPECT_TRUE(this->driver.runUntil([&] { return otherCalls == 2; }, 10'000 * ms));
    EXPECT_FALSE(this->driver.runUntil([&] { return firstCalls > 1; }, 50 * ms));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(pipe.readAll(), 1);
}

}  // namespace
}  // namespace duvela::platform
