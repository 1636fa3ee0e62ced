/*
 * Lays out images in one block of memory and recycles those blocks between frames. The pool's make
 * takes a free block of suitable size or an empty one, the PixelBuffer constructor sizes it and
 * points the planes into it, and the last reference to the buffer hands the block back through the
 * deleter. free_ is shared by the threads that make and release buffers and is touched only under
 * mutex_.
 */
#include "Platform/Capture/PixelBuffer.h"

#include <stdexcept>

namespace duvela::platform {

bool PixelFormat::isBiPlanar420(std::uint32_t format) {
    return format == yuv420Video || format == yuv420Full;
}

bool PixelFormat::isSupported(std::uint32_t format) {
    return format == bgra || isBiPlanar420(format);
}

std::size_t PixelBuffer::storageSize(std::uint32_t format, int width, int height) {
    auto w = static_cast<std::size_t>(width);
    auto h = static_cast<std::size_t>(height);
    if (PixelFormat::isBiPlanar420(format)) {
        // Chroma halves are rounded up: 5 x 3 takes 15 luma bytes plus 3 x 2 pairs, 27 bytes in
        // all.
        std::size_t cw = (w + 1) / 2;
        std::size_t ch = (h + 1) / 2;
        return w * h + cw * 2 * ch;
    }
    return w * h * 4;
}

PixelBuffer::PixelBuffer(std::uint32_t format, int width, int height,
                         std::vector<std::uint8_t> storage)
    : format_(format), width_(width), height_(height), storage_(std::move(storage)) {
    if (width <= 0 || height <= 0 || !PixelFormat::isSupported(format))
        throw std::invalid_argument("pixel buffer of an unsupported format or size");
    // Must come before the planes, which keep raw pointers into the vector. Recycled storage with
    // enough capacity is not reallocated, and its old bytes remain until overwritten.
    storage_.resize(storageSize(format, width, height));
    if (PixelFormat::isBiPlanar420(format)) {
        auto w = static_cast<std::size_t>(width);
        auto h = static_cast<std::size_t>(height);
        planes_.push_back(PixelPlane{storage_.data(), w, width, height});
        planes_.push_back(PixelPlane{storage_.data() + w * h, (w + 1) / 2 * 2, (width + 1) / 2,
                                     (height + 1) / 2});
    } else {
        planes_.push_back(
            PixelPlane{storage_.data(), static_cast<std::size_t>(width) * 4, width, height});
    }
}

bool PixelBufferPool::fits(std::size_t capacity, std::size_t need) {
    // The first test keeps the unsigned subtraction from wrapping. For a need of 8,000,000 bytes,
    // capacities from 8,000,000 to 9,000,000 fit.
    return capacity >= need && capacity - need <= need / 8;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(std::size_t keep) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(keep));
}

PixelBufferRef PixelBufferPool::make(std::uint32_t format, int width, int height) {
    std::vector<std::uint8_t> storage;
    std::size_t need = PixelBuffer::storageSize(format, width, height);
    std::vector<std::vector<std::uint8_t>> unfit;
    {
        std::lock_guard lock(mutex_);
        // Storage made for another size is of no more use once the frames change size: reused
        // for smaller frames it would keep the larger size's memory resident for the whole
        // stream, so it goes (after the lock) and is made again at this size.
        for (auto it = free_.begin(); it != free_.end();) {
            if (fits(it->capacity(), need)) {
                ++it;
                continue;
            }
            unfit.push_back(std::move(*it));
            it = free_.erase(it);
        }
        if (!free_.empty()) {
            storage = std::move(free_.back());
            free_.pop_back();
        }
    }
    unfit.clear();
    auto* buffer = new PixelBuffer(format, width, height, std::move(storage));
    // Weak, so a buffer may outlive its pool; its memory is then freed with it.
    std::weak_ptr<PixelBufferPool> weak = weak_from_this();
    return PixelBufferRef(buffer, [weak](PixelBuffer* b) {
        if (auto pool = weak.lock()) pool->giveBack(b->releaseStorage());
        delete b;
    });
}

void PixelBufferPool::giveBack(std::vector<std::uint8_t> storage) {
    std::lock_guard lock(mutex_);
    // With keep_ blocks already waiting, the storage is dropped.
    if (free_.size() < keep_) free_.push_back(std::move(storage));
}

}  // namespace duvela::platform
