#include "Platform/Runtime/DescriptorWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "Platform/Runtime/AsioMainQueue.h"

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

TEST(DescriptorWatch, RunsItsTaskOnTheMainQueueWhileTheDescriptorHasSomethingToRead) {
    AsioMainQueue main;
    Pipe pipe;
    ASSERT_GE(pipe.ends[0], 0);
    int calls = 0;
    int read = 0;
    bool onMain = true;
    auto watch = DescriptorWatch::start(main, pipe.ends[0], [&] {
        ++calls;
        onMain = onMain && main.isCurrent();
        // Half of what waits: the rest wakes the watch again.
        char c;
        if (::read(pipe.ends[0], &c, 1) == 1) ++read;
    });
    ASSERT_TRUE(watch);
    EXPECT_FALSE(main.pumpUntil([&] { return calls > 0; }, 20 * ms)) << "nothing to read yet";

    ASSERT_TRUE(pipe.write('a') && pipe.write('b'));
    EXPECT_TRUE(main.pumpUntil([&] { return read == 2; }, 10'000 * ms));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMain);

    // Ended: nothing runs any more, and the descriptor is still its owner's.
    watch.reset();
    ASSERT_TRUE(pipe.write('c'));
    EXPECT_FALSE(main.pumpUntil([&] { return calls > 2; }, 50 * ms));
    EXPECT_EQ(pipe.readAll(), 1);

    EXPECT_FALSE(DescriptorWatch::start(main, -1, [] {}));
}

}  // namespace
}  // namespace duvela::platform
