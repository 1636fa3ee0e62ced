// Drawing the pointer over grabbed pixels: blending of premultiplied colours, clipping at every
// edge of the frame, and which pixels a moved or changed pointer touches.

#include "Platform/Capture/PointerImage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace duvela::platform {
namespace {

// A frame of BGRX pixels with padding at the end of every row; the vector is exactly as large as
// the frame, so that a write past its end is caught by the address sanitizer.
struct Frame {
    int width;
    int height;
    // Eight spare bytes follow the pixels of each row, so a 10-pixel row takes 48 bytes. Code that
    // steps by width * 4 instead of bytesPerRow would drift into them.
    std::size_t bytesPerRow;
    std::vector<std::uint8_t> bytes;

    Frame(int w, int h, std::uint32_t fill)
        : width(w), height(h), bytesPerRow(static_cast<std::size_t>(w) * 4 + 8) {
        // The whole buffer starts as 0xEE and set() then overwrites the pixels, which leaves 0xEE
        // in the padding alone. paddingIntact() looks for this same value.
        bytes.assign(bytesPerRow * static_cast<std::size_t>(h), 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, fill);
    }
    // Copying four bytes with memcpy avoids an unaligned or aliasing read from the byte vector. On
    // a little-endian machine B, G, R, X in memory come back as 0xXXRRGGBB. There is no bounds
    // check, so x and y must lie inside the frame.
    std::uint32_t at(int x, int y) const {
        std::uint32_t v = 0;
        std::memcpy(&v,
                    bytes.data() + static_cast<std::size_t>(y) * bytesPerRow +
                        static_cast<std::size_t>(x) * 4,
                    4);
        return v;
    }
    void set(int x, int y, std::uint32_t v) {
        std::memcpy(bytes.data() + static_cast<std::size_t>(y) * bytesPerRow +
                        static_cast<std::size_t>(x) * 4,
                    &v, 4);
    }
    bool paddingIntact() const {
        for (int y = 0; y < height; ++y)
            for (std::size_t i = static_cast<std::size_t>(width) * 4; i < bytesPerRow; ++i)
                if (bytes[static_cast<std::size_t>(y) * bytesPerRow + i] != 0xEE) return false;
        return true;
    }
};

// A w × h image whose every pixel has its own opaque colour, so that a misplaced row or column
// shows.
std::shared_ptr<PointerImage> numberedImage(int w, int h, int hotX, int hotY) {
    // The row goes into the green byte and the column into the blue one: column 3 of row 2 is
    // 0xFF000203. Colours stay distinct while both dimensions are at most 256.
    auto image = std::make_shared<PointerImage>();
    image->width = w;
    image->height = h;
    image->hotX = hotX;
    image->hotY = hotY;
    // A fixed serial lets copies of this image count as the same picture; the change test gives
    // one copy the serial 8 to make it differ.
    image->serial = 7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image->argb.push_back(0xFF000000u | static_cast<std::uint32_t>(y << 8 | x));
    return image;
}

TEST(PointerImage, BlendsPremultipliedColoursOverTheFrameAndKeepsTheFourthByte) {
    struct Case {
        const char* what;
        std::uint32_t pointer;     // 0xAARRGGBB, premultiplied
        std::uint32_t background;  // BGRX in memory: 0xXXRRGGBB
        std::uint32_t expected;
    };
    // Each channel is the pointer's value plus the background's scaled by (255 - alpha) / 255. For
    // half red over blue, alpha is 0x80, so blue becomes 255 * 127 / 255 = 0x7F while red stays
    // 0x80. In the last case 0xFF + 0x7F exceeds a byte and must clamp to 0xFF instead of
    // wrapping. The top byte of the result is the background's, as 0x7F in the first case shows.
    const Case cases[] = {
        {"opaque replaces", 0xFF102030, 0x7F0000FF, 0x7F102030},
        {"transparent leaves", 0x00000000, 0x7F0000FF, 0x7F0000FF},
        {"half red over blue", 0x80800000, 0x000000FF, 0x0080007F},
        {"half black over white", 0x80000000, 0x00FFFFFF, 0x007F7F7F},
        {"colour above its alpha saturates", 0x80FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame frame(3, 3, c.background);
        auto image = std::make_shared<PointerImage>();
        image->width = 1;
        image->height = 1;
        image->argb = {c.pointer};
        auto drawn = drawPointer(frame.bytes.data(), frame.bytesPerRow, frame.width, frame.height,
                                 {image, 1, 1});
        EXPECT_EQ(drawn, (PixelRect{1, 1, 1, 1}));
        EXPECT_EQ(frame.at(1, 1), c.expected);
        // A neighbouring pixel keeps the background, so the drawing did not spread beyond the
        // reported rectangle towards the corner.
        EXPECT_EQ(frame.at(0, 0), c.background);
    }
}

TEST(PointerImage, DrawsOnlyThePartInsideTheFrameAtTheRightOffset) {
    // A 6 × 4 image with its hot spot at (2, 1) over a 10 × 8 frame.
    struct Case {
        const char* what;
        // The position is 64 bits wide because the "far off" case does not fit in 32 bits;
        // clipping must not narrow it before it has compared it with the frame.
        std::int64_t x, y;  // the hot spot in the frame
        std::optional<PixelRect> drawn;
    };
    // The image's corner is the hot spot minus (2, 1), and the rectangle is what remains inside 10
    // × 8. At (0, 3) the corner is (-2, 2), so columns 0 to 3 remain, 4 wide. At (-3, -2) it is
    // (-5, -3), which leaves one pixel. At x = 12 the image starts at column 10, the first one
    // outside, and at x = -4 it ends just before column 0.
    const Case cases[] = {
        {"inside", 4, 3, PixelRect{2, 2, 6, 4}},
        {"half off the left", 0, 3, PixelRect{0, 2, 4, 4}},
        {"half off the top", 4, 0, PixelRect{2, 0, 6, 3}},
        {"half off the right", 8, 3, PixelRect{6, 2, 4, 4}},
        {"half off the bottom", 4, 7, PixelRect{2, 6, 6, 2}},
        {"over the bottom right corner", 9, 7, PixelRect{7, 6, 3, 2}},
        {"over the top left corner", -3, -2, PixelRect{0, 0, 1, 1}},
        {"just off the right", 12, 3, std::nullopt},
        {"just off the bottom", 4, 9, std::nullopt},
        {"just off the left", -4, 3, std::nullopt},
        {"far off", -1'000'000'000'000, 5'000'000'000, std::nullopt},
    };
    const auto image = numberedImage(6, 4, 2, 1);
    const std::uint32_t fill = 0x00ABCDEF;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame frame(10, 8, fill);
        const PointerPlacement placement{image, c.x, c.y};
        auto drawn = drawPointer(frame.bytes.data(), frame.bytesPerRow, frame.width, frame.height,
                                 placement);
        EXPECT_EQ(drawn, c.drawn);
        EXPECT_TRUE(frame.paddingIntact());
        // When nothing was drawn, the default rectangle contains no pixel, so the loop below
        // expects the fill colour across the whole frame.
        const PixelRect r = drawn.value_or(PixelRect{});
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                // Frame coordinates are turned back into image coordinates. With the hot spot at
                // (0, 3), frame pixel (0, 2) must show image column 2 of row 0, which is 0x000002;
                // the image's 0xFF alpha does not appear because the fill's top byte is 0. Outside
                // the rectangle the casts may wrap, but the values are not used there.
                const auto ix = static_cast<std::uint32_t>(x - (c.x - 2));
                const auto iy = static_cast<std::uint32_t>(y - (c.y - 1));
                ASSERT_EQ(frame.at(x, y), inside ? (iy << 8 | ix) : fill) << x << "," << y;
            }
    }
}

TEST(PointerImage, AnImageShorterThanItsSizeOrWithoutPixelsIsNotDrawn) {
    // The first image claims 4 × 4 pixels but holds one, so drawing it by its size would read past
    // the vector. The second has zero width and no pixels.
    for (auto image : {std::make_shared<PointerImage>(PointerImage{4, 4, 0, 0, 1, {0xFFFFFFFF}}),
                       std::make_shared<PointerImage>(PointerImage{0, 4, 0, 0, 1, {}})}) {
        Frame frame(8, 8, 0);
        EXPECT_FALSE(drawPointer(frame.bytes.data(), frame.bytesPerRow, 8, 8, {image, 2, 2}));
        EXPECT_EQ(frame.at(2, 2), 0u);
    }
    Frame frame(8, 8, 0);
    EXPECT_FALSE(drawPointer(frame.bytes.data(), frame.bytesPerRow, 8, 8, {nullptr, 2, 2}));
}

TEST(PointerImage, AChangeCoversWhereThePointerWasAndWhereItIs) {
    const auto image = numberedImage(4, 4, 0, 0);
    // These copies have identical pixels at different addresses. The first keeps serial 7 and must
    // count as unchanged, the second gets serial 8 and must count as new, so the serial decides,
    // not the address or the pixels.
    auto same = std::make_shared<PointerImage>(*image);
    auto other = std::make_shared<PointerImage>(*image);
    other->serial = 8;
    using P = std::optional<PointerPlacement>;
    struct Case {
        const char* what;
        P before, after;
        std::vector<PixelRect> changed;
    };
    // The old rectangle comes before the new one, and the two stay separate even where they
    // overlap, as in "moved", where both cover column 5. A new picture in the same place gives one
    // rectangle, not two equal ones. Rectangles are clipped to 10 × 10: at (8, 8) 2 × 2 pixels
    // remain, and at (20, 20) nothing does, so that move reports no change.
    const Case cases[] = {
        {"never shown", std::nullopt, std::nullopt, {}},
        {"still", P{{image, 2, 2}}, P{{image, 2, 2}}, {}},
        {"still, the same picture read again", P{{image, 2, 2}}, P{{same, 2, 2}}, {}},
        {"moved", P{{image, 2, 2}}, P{{image, 5, 3}}, {{2, 2, 4, 4}, {5, 3, 4, 4}}},
        {"new picture", P{{image, 2, 2}}, P{{other, 2, 2}}, {{2, 2, 4, 4}}},
        {"appeared", std::nullopt, P{{image, 2, 2}}, {{2, 2, 4, 4}}},
        {"left", P{{image, 2, 2}}, std::nullopt, {{2, 2, 4, 4}}},
        {"moved within the clipped part",
         P{{image, 8, 8}},
         P{{image, 9, 9}},
         {{8, 8, 2, 2}, {9, 9, 1, 1}}},
        {"moved outside the frame", P{{image, 20, 20}}, P{{image, 30, 30}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pointerChange(c.before, c.after, 10, 10), c.changed);
    }
}

}  // namespace
}  // namespace duvela::platform
