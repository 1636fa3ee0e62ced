// The PNG reader on files whose header claims more than the file can hold.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "Platform/Capture/PngWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST(PngReader, RefusesASizeTheFileCannotHoldInsteadOfEndingTheProcess) {
    testing::TemporaryDirectory temp;
    const auto path = (temp.path() / "frame.png").string();
    std::vector<std::uint8_t> pixels(2 * 2 * 4, 0x80);
    ASSERT_TRUE(platform::writePNG(
        path, platform::PixelBuffer(platform::PixelFormat::bgra, 2, 2, std::move(pixels))));
    auto decoded = platform::readPNG(path);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(decoded->rgba.size(), 16u);

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> original{std::istreambuf_iterator<char>(in), {}};
    // The header chunk follows the 8-byte signature: length, "IHDR", width, height, ..., CRC.
    ASSERT_GT(original.size(), 33u);
    ASSERT_EQ(std::string(original.begin() + 12, original.begin() + 16), "IHDR");
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> claims{{
        {1'000'000, 1'000'000},  // far past any display
        {16'385, 1},             // one column past the widest accepted
        {16'000, 16'000},        // accepted in size, but not from a file of a few bytes
    }};
    for (const auto& [width, height] : claims) {
        auto bytes = original;
        putBigEndian(bytes, 16, width);
        putBigEndian(bytes, 20, height);
        putBigEndian(bytes, 29, crc32(bytes.data() + 12, 17));
        const auto claimed = (temp.path() / "claimed.png").string();
        std::ofstream(claimed, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const auto read = platform::readPNG(claimed);
        EXPECT_FALSE(read) << width << " x " << height;
        if (!read) {
            EXPECT_FALSE(read.error().description().empty());
        }
    }
}

}  // namespace
}  // namespace duvela
