// The cases every main queue's descriptor watch must pass, whichever loop drives the queue. A
// test program instantiates them with a driver type that holds `queue` (a MainQueue) and offers
// `bool runUntil(done, limitNs)`: run the queue until `done` holds or the limit passes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Runtime/DescriptorWatch.h"

namespace duvela::testing {

using platform::DescriptorWatch;
using platform::MainQueue;

constexpr std::uint64_t watchMs = 1'000'000;

struct WatchedPipe {
    WatchedPipe() {
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ends[0] = ends[1] = -1;
    }
    ~WatchedPipe() {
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

template <typename Driver>
class DescriptorWatchTest : public ::testing::Test {
  protected:
    MainQueue& main() { return driver.queue; }
    Driver driver;
    WatchedPipe pipe;
};

TYPED_TEST_SUITE_P(DescriptorWatchTest);

TYPED_TEST_P(DescriptorWatchTest, RunsItsTaskOnTheMainQueueWhileTheDescriptorHasSomethingToRead) {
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
    EXPECT_FALSE(this->driver.runUntil([&] { return calls > 0; }, 20 * watchMs))
        << "nothing to read yet";

    ASSERT_TRUE(pipe.write('a') && pipe.write('b'));
    EXPECT_TRUE(this->driver.runUntil([&] { return read == 2; }, 10'000 * watchMs));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMain);

    // Ended: nothing runs any more, and the descriptor is still its owner's.
    watch.reset();
    ASSERT_TRUE(pipe.write('c'));
    EXPECT_FALSE(this->driver.runUntil([&] { return calls > 2; }, 50 * watchMs));
    EXPECT_EQ(pipe.readAll(), 1);

    EXPECT_FALSE(DescriptorWatch::start(this->main(), -1, [] {}));
}

TYPED_TEST_P(DescriptorWatchTest, ATaskMayEndItsOwnWatchAndAnotherWatchCarriesOn) {
    auto& pipe = this->pipe;
    ASSERT_GE(pipe.ends[0], 0);
    WatchedPipe other;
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
        this->driver.runUntil([&] { return firstCalls > 0 && otherCalls > 0; }, 10'000 * watchMs));
    EXPECT_FALSE(first);
    ASSERT_TRUE(other.write('c'));
    EXPECT_TRUE(this->driver.runUntil([&] { return otherCalls == 2; }, 10'000 * watchMs));
    EXPECT_FALSE(this->driver.runUntil([&] { return firstCalls > 1; }, 50 * watchMs));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(pipe.readAll(), 1);
}

REGISTER_TYPED_TEST_SUITE_P(DescriptorWatchTest,
                            RunsItsTaskOnTheMainQueueWhileTheDescriptorHasSomethingToRead,
                            ATaskMayEndItsOwnWatchAndAnotherWatchCarriesOn);

}  // namespace duvela::testing
