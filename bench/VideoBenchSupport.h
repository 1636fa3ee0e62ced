// What the encoder and sender benchmarks share: the machine's load, order statistics of timings,
// the desktop-like frames both encode, and feeding an encoder one frame at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"

namespace duvela::bench {

inline constexpr std::int64_t fps = 60;

inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double median(std::vector<double> v) {
    return percentile(std::move(v), 50);
}

inline double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Desktop-like content: panels, lines of text-like marks, a window that moves, a region that
// scrolls and light grain, so that the encoder does the work a shared desktop asks of it. With
// `tintWindow` the moving window has colours of its own; without, the chroma is the background's
// everywhere.
inline platform::PixelBufferRef desktopFrame(int w, int h, int n, bool tintWindow = true) {
    auto pb = std::make_shared<platform::PixelBuffer>(platform::PixelFormat::yuv420Video, w, h,
                                                      std::vector<std::uint8_t>{});
    const auto& y = pb->plane(0);
    const auto& uv = pb->plane(1);
    const int boxX = (n * 23) % (w - w / 3);
    const int boxY = (n * 11) % (h - h / 3);
    std::uint32_t seed = 7u + static_cast<std::uint32_t>(n);
    for (int row = 0; row < h; ++row) {
        std::uint8_t* line = y.data + static_cast<std::size_t>(row) * y.bytesPerRow;
        const int scrolled = row + n * 4;
        for (int col = 0; col < w; ++col) {
            int v = col < w / 5 ? 60 : 200 - (row * 30) / h;
            const bool textRow = (scrolled / 9) % 3 == 1;
            if (textRow && (col / 5) % 7 != 0 && col > w / 5 + 20 && col < w - 40) v = 40;
            if (col >= boxX && col < boxX + w / 3 && row >= boxY && row < boxY + h / 3)
                v = 120 + ((col - boxX) / 3 + (row - boxY) / 2) % 90;
            seed = seed * 1664525u + 1013904223u;
            v += static_cast<int>((seed >> 27) % 5) - 2;
            line[col] = static_cast<std::uint8_t>(std::clamp(v, 16, 235));
        }
    }
    for (int row = 0; row < uv.height; ++row) {
        std::uint8_t* line = uv.data + static_cast<std::size_t>(row) * uv.bytesPerRow;
        for (int col = 0; col < uv.width; ++col) {
            const bool inBox = tintWindow && col * 2 >= boxX && col * 2 < boxX + w / 3 &&
                               row * 2 >= boxY && row * 2 < boxY + h / 3;
            line[2 * col] = static_cast<std::uint8_t>(inBox ? 90 : 128);
            line[2 * col + 1] = static_cast<std::uint8_t>(inBox ? 170 : 128 + (col % 64) / 16);
        }
    }
    return pb;
}

// Feeds an encoder one frame at a time: each encode waits up to 60 s for the encoder's answer,
// an encoded frame or a drop.
class OneFrameAtATime {
  public:
    // With `keepFrames`, the encoded frames are kept for takeFrames().
    OneFrameAtATime(std::shared_ptr<VideoEncoder> encoder, bool keepFrames)
        : encoder_(std::move(encoder)) {
        encoder_->setOnEncoded([this, keepFrames](EncodedFrame f) {
            std::lock_guard lock(mutex_);
            answeredNs_ = f.encodedNs;
            if (keepFrames) frames_.push_back(std::move(f));
            answered_ = true;
            changed_.notify_all();
        });
        encoder_->setOnDropped([this](const VideoEncoder::DroppedFrame&) {
            std::lock_guard lock(mutex_);
            answeredNs_ = HostClock::nowNs();
            answered_ = true;
            changed_.notify_all();
        });
    }
    OneFrameAtATime(const OneFrameAtATime&) = delete;
    OneFrameAtATime& operator=(const OneFrameAtATime&) = delete;

    // Encodes `picture` as frame number `index` of the media timeline; false when the encoder did
    // not answer in time.
    bool encode(const platform::PixelBufferRef& picture, int index, bool keyFrame) {
        {
            std::lock_guard lock(mutex_);
            answered_ = false;
        }
        submittedNs_ = HostClock::nowNs();
        encoder_->encode(picture, platform::MediaTime{index * 1'000'000LL / fps, 1'000'000, 1, 0},
                         keyFrame, submittedNs_, submittedNs_);
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_; });
    }
    // When the last frame was handed to the encoder.
    std::uint64_t submittedNs() const { return submittedNs_; }
    // When the last answer came: the encoded frame's own time, or when the drop was reported.
    std::uint64_t answeredNs() {
        std::lock_guard lock(mutex_);
        return answeredNs_;
    }
    std::vector<EncodedFrame> takeFrames() {
        std::lock_guard lock(mutex_);
        return std::move(frames_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    std::uint64_t answeredNs_ = 0;
    std::uint64_t submittedNs_ = 0;
    std::vector<EncodedFrame> frames_;
    // Last, so that it goes first: its output threads call into the members above.
    std::shared_ptr<VideoEncoder> encoder_;
};

}  // namespace duvela::bench
