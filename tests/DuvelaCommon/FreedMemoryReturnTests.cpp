#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/FreedMemoryReturn.h"
#include "Platform/Runtime/FreedMemory.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela {
namespace {

constexpr std::size_t mb = 1u << 20;

TEST(FreedMemoryReturnTest, GivesBackAGrowthThatStopped) {
    struct Case {
        std::size_t now, before, left, peak;
        bool giveBack;
    };
    const std::vector<Case> cases = {
        {140 * mb, 140 * mb, 100 * mb, 140 * mb, true},   // grown by a burst that is over
        {141 * mb, 140 * mb, 100 * mb, 141 * mb, true},   // a few pages more are no growth
        {125 * mb, 140 * mb, 100 * mb, 140 * mb, true},   // some of it reused since
        {140 * mb, 110 * mb, 100 * mb, 140 * mb, false},  // still growing: the burst goes on
        {110 * mb, 110 * mb, 100 * mb, 110 * mb, false},  // too little to be worth it
        {40 * mb, 40 * mb, 0, 40 * mb, true},             // the first look after the start
    };
    for (const auto& c : cases)
        EXPECT_EQ(FreedMemoryReturn::shouldGiveBack(c.now, c.before, c.left, c.peak, 32 * mb),
                  c.giveBack)
            << c.now / mb << " after " << c.before / mb << ", " << c.left / mb << " left";
}

TEST(FreedMemoryReturnTest, EachFloodsMemoryIsGivenBackOnceItIsOver) {
    auto clock = std::make_shared<platform::ManualClock>();
    auto queue = std::make_shared<platform::ManualQueue>(clock, "main");
    std::size_t footprint = 20 * mb;
    // What a give-back leaves: pages still in use.
    std::size_t leaves = 30 * mb;
    int givenBack = 0;
    FreedMemoryReturn::Options options;
    options.intervalNs = 10'000'000'000;
    options.thresholdBytes = 32 * mb;
    options.footprint = [&] { return std::optional(footprint); };
    options.giveBack = [&] {
        ++givenBack;
        footprint = leaves;
    };
    auto returner = FreedMemoryReturn::start(queue, options);
    clock->advance(3 * options.intervalNs);
    EXPECT_EQ(givenBack, 0);
    for (int flood = 1; flood <= 2; ++flood) {
        // The flood: the footprint grows from look to look.
        for (std::size_t f : {80 * mb, 200 * mb, 256 * mb}) {
            footprint = f;
            clock->advance(options.intervalNs);
        }
        EXPECT_EQ(givenBack, flood - 1);
        // Over: the next look finds no more, and gives it back; then nothing more to do.
        clock->advance(options.intervalNs);
        EXPECT_EQ(givenBack, flood);
        EXPECT_EQ(footprint, 30 * mb);
        clock->advance(5 * options.intervalNs);
        EXPECT_EQ(givenBack, flood);
    }
    // A burst with a lull: the give-back in the lull keeps what is still in use; what the rest
    // of the burst frees goes back once it is over.
    footprint = 100 * mb;
    leaves = 90 * mb;
    clock->advance(options.intervalNs);
    clock->advance(options.intervalNs);  // the lull: no more growth
    EXPECT_EQ(givenBack, 3);
    EXPECT_EQ(footprint, 90 * mb);
    footprint = 130 * mb;
    clock->advance(options.intervalNs);
    leaves = 30 * mb;
    footprint = 100 * mb;  // the burst over, the footprint no longer grows
    clock->advance(options.intervalNs);
    EXPECT_EQ(givenBack, 4);
    EXPECT_EQ(footprint, 30 * mb);
    // Once gone, it looks no more.
    returner.reset();
    footprint = 300 * mb;
    clock->advance(3 * options.intervalNs);
    EXPECT_EQ(givenBack, 4);
}

// The C library's own: what a burst of allocations on another thread freed stays resident until
// it is handed back.
TEST(FreedMemoryReturnTest, TheHeapGivesBackWhatAnotherThreadFreed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer has an allocator of its own";
#else
    std::vector<void*> pinned;
    std::thread([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 4096; ++i) {
            blocks.push_back(std::malloc(16 * 1024));
            std::memset(blocks.back(), 1, 16 * 1024);
        }
        // One block in sixteen stays, so that the freed ones cannot merge into the pool's end.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i % 16 == 0)
                pinned.push_back(blocks[i]);
            else
                std::free(blocks[i]);
        }
    }).join();
    const double before = ProcessMemory::footprintMB().value_or(0);
    platform::returnFreedMemory();
    const double after = ProcessMemory::footprintMB().value_or(0);
    for (void* p : pinned) std::free(p);
    EXPECT_GT(before - after, 32.0) << before << " MB before, " << after << " MB after";
#endif
}

}  // namespace
}  // namespace duvela
