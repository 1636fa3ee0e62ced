#pragma once
// One captured image in memory: BGRA as the X server gives it, or bi-planar 4:2:0 (luma plane and
// interleaved chroma plane) when the capture configuration asks for the encoder's format. Buffers
// are shared between the capture queue, a pacer that holds a frame and the encoder, so they are
// handed around as shared pointers; a pool reuses the large allocations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace duvela::platform {

namespace PixelFormat {
inline constexpr std::uint32_t bgra = 0x42475241;         // "BGRA"
inline constexpr std::uint32_t yuv420Video = 0x34323076;  // "420v"
inline constexpr std::uint32_t yuv420Full = 0x34323066;   // "420f"
bool isBiPlanar420(std::uint32_t format);
bool isSupported(std::uint32_t format);
}  // namespace PixelFormat

struct PixelPlane {
    std::uint8_t* data = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
};

// The colour description a converter attaches to the frames it makes.
struct ColorAttachments {
    std::optional<std::string> primaries;
    std::optional<std::string> transferFunction;
    std::optional<std::string> yCbCrMatrix;
};

class PixelBuffer {
  public:
    PixelBuffer(std::uint32_t format, int width, int height, std::vector<std::uint8_t> storage);

    std::uint32_t pixelFormat() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool isPlanar() const { return planes_.size() > 1; }
    std::size_t planeCount() const { return planes_.size(); }
    const PixelPlane& plane(std::size_t i) const { return planes_.at(i); }
    ColorAttachments& attachments() { return attachments_; }
    const ColorAttachments& attachments() const { return attachments_; }

    // Bytes a buffer of this format and size needs, and the layout of its planes.
    static std::size_t storageSize(std::uint32_t format, int width, int height);

    std::vector<std::uint8_t> releaseStorage() { return std::move(storage_); }

  private:
    std::uint32_t format_;
    int width_;
    int height_;
    std::vector<std::uint8_t> storage_;
    std::vector<PixelPlane> planes_;
    ColorAttachments attachments_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Recycles buffer memory: a released buffer gives its storage back while the pool lives. Only
// storage of about the size asked for is reused; the rest is let go when frames change size.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
  public:
    static std::shared_ptr<PixelBufferPool> make(std::size_t keep = 4);
    PixelBufferRef make(std::uint32_t format, int width, int height);
    // Whether storage of `capacity` bytes serves a buffer of `need` bytes without holding much
    // more memory than it uses.
    static bool fits(std::size_t capacity, std::size_t need);

  private:
    explicit PixelBufferPool(std::size_t keep) : keep_(keep) {}
    void giveBack(std::vector<std::uint8_t> storage);
    std::size_t keep_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace duvela::platform
