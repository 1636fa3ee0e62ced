#include <gtest/gtest.h>

#include "Platform/Capture/PixelBuffer.h"

namespace duvela::platform {
namespace {

TEST(PixelBufferPool, ReusesStorageOnlyOfAboutTheSizeAskedFor) {
    struct Case {
        std::size_t capacity;
        std::size_t need;
        bool fits;
    };
    for (const auto& c : {Case{1000, 1000, true}, Case{1125, 1000, true}, Case{1126, 1000, false},
                          Case{999, 1000, false}, Case{12'836'864, 8'294'400, false}})
        EXPECT_EQ(PixelBufferPool::fits(c.capacity, c.need), c.fits)
            << c.capacity << " for " << c.need;
}

// A display that shrinks while it streams: the frames of the new size are made in storage of
// that size, not in the larger storage of the frames before; frames of one size reuse theirs.
TEST(PixelBufferPool, FramesOfASmallerSizeLetTheLargerStorageGo) {
    auto pool = PixelBufferPool::make(2);
    const auto large = PixelBuffer::storageSize(PixelFormat::bgra, 2136, 1502);
    const auto small = PixelBuffer::storageSize(PixelFormat::bgra, 1920, 1080);
    const std::uint8_t* first = nullptr;
    {
        auto a = pool->make(PixelFormat::bgra, 2136, 1502);
        auto b = pool->make(PixelFormat::bgra, 2136, 1502);
        first = b->plane(0).data;
    }
    {
        auto again = pool->make(PixelFormat::bgra, 2136, 1502);
        auto other = pool->make(PixelFormat::bgra, 2136, 1502);
        EXPECT_TRUE(again->plane(0).data == first || other->plane(0).data == first);
    }
    for (int frame = 0; frame < 3; ++frame) {
        auto storage = pool->make(PixelFormat::bgra, 1920, 1080)->releaseStorage();
        EXPECT_GE(storage.capacity(), small);
        EXPECT_LT(storage.capacity(), large) << "frame " << frame;
    }
}

}  // namespace
}  // namespace duvela::platform
