// Decoding of encoded frames as a phone would do it (libavcodec, Annex B access units), test
// pictures that move, and the peak signal-to-noise ratio between a source and its decoded
// picture. Header-only: a test program that includes it links libavcodec and libavutil (see
// tests/Platform/Codec/codec.cmake).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <array>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Capture/PixelBuffer.h"

namespace duvela::testing {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    std::vector<std::uint8_t> y;  // width x height luma
    // The chroma samples of 4:2:0 pictures, (width + 1) / 2 x (height + 1) / 2 each; empty for
    // other layouts.
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;

    // Luma and chroma at a pixel, for pictures that carry chroma.
    std::optional<std::array<int, 3>> yuvAt(int col, int row) const {
        const int cw = (width + 1) / 2;
        if (u.empty() || col < 0 || row < 0 || col >= width || row >= height) return std::nullopt;
        const auto c = static_cast<std::size_t>(row / 2) * static_cast<std::size_t>(cw) +
                       static_cast<std::size_t>(col / 2);
        return std::array<int, 3>{
            y[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(col)],
            u[c], v[c]};
    }
};

// A low-delay decoder: every access unit fed gives its picture at once.
class AnnexBDecoder {
  public:
    explicit AnnexBDecoder(bool hevc) {
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_.reset(avcodec_alloc_context3(codec));
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok_ = codec && avcodec_open2(context_.get(), codec, nullptr) == 0;
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }

    bool ok() const { return ok_; }

    // Nothing when the unit did not decode into a picture.
    std::optional<DecodedPicture> decode(std::span<const std::uint8_t> accessUnit) {
        if (!ok_) return std::nullopt;
        if (av_new_packet(packet_.get(), static_cast<int>(accessUnit.size())) < 0)
            return std::nullopt;
        std::copy(accessUnit.begin(), accessUnit.end(), packet_->data);
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0) return std::nullopt;
        if (avcodec_receive_frame(context_.get(), frame_.get()) < 0) return std::nullopt;
        DecodedPicture picture;
        picture.width = frame_->width;
        picture.height = frame_->height;
        picture.keyFrame = frame_->key_frame != 0;
        picture.y.resize(static_cast<std::size_t>(picture.width) *
                         static_cast<std::size_t>(picture.height));
        for (int row = 0; row < picture.height; ++row) {
            std::copy_n(frame_->data[0] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[0],
                        picture.width,
                        picture.y.begin() + static_cast<std::ptrdiff_t>(row) * picture.width);
        }
        if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
            const int cw = (picture.width + 1) / 2;
            const int ch = (picture.height + 1) / 2;
            for (auto [plane, out] : {std::pair{1, &picture.u}, std::pair{2, &picture.v}}) {
                out->resize(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
                for (int row = 0; row < ch; ++row)
                    std::copy_n(frame_->data[plane] +
                                    static_cast<std::ptrdiff_t>(row) * frame_->linesize[plane],
                                cw, out->begin() + static_cast<std::ptrdiff_t>(row) * cw);
            }
        }
        av_frame_unref(frame_.get());
        return picture;
    }

  private:
    struct ContextDeleter {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    struct FrameDeleter {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    struct PacketDeleter {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };
    std::unique_ptr<AVCodecContext, ContextDeleter> context_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    bool ok_ = false;
};

// Luma PSNR in dB between a bi-planar source and its decoded picture; 99 for identical pictures.
inline double lumaPSNR(const platform::PixelBuffer& source, const DecodedPicture& decoded) {
    if (decoded.width != source.width() || decoded.height != source.height()) return 0;
    const auto& plane = source.plane(0);
    double sum = 0;
    for (int row = 0; row < source.height(); ++row) {
        const std::uint8_t* a = plane.data + static_cast<std::size_t>(row) * plane.bytesPerRow;
        const std::uint8_t* b = decoded.y.data() + static_cast<std::size_t>(row) *
                                                       static_cast<std::size_t>(decoded.width);
        for (int col = 0; col < source.width(); ++col) {
            const double d = static_cast<double>(a[col]) - static_cast<double>(b[col]);
            sum += d * d;
        }
    }
    const double mse = sum / (static_cast<double>(source.width()) * source.height());
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A desktop-like test picture (video-range NV12): flat panels, text-like stripes and a block that
// moves with `frame`, with a little texture so the encoder has work to do; `noise` adds grain of
// that amplitude that changes from frame to frame.
inline platform::PixelBufferRef testPicture(int width, int height, int frame, int noise = 0) {
    auto buffer = std::make_shared<platform::PixelBuffer>(platform::PixelFormat::yuv420Video, width,
                                                          height, std::vector<std::uint8_t>{});
    const auto& y = buffer->plane(0);
    const auto& uv = buffer->plane(1);
    const int boxX = (frame * 7) % std::max(width - width / 4, 1);
    const int boxY = (frame * 3) % std::max(height - height / 4, 1);
    for (int row = 0; row < height; ++row) {
        std::uint8_t* line = y.data + static_cast<std::size_t>(row) * y.bytesPerRow;
        for (int col = 0; col < width; ++col) {
            int value = 40 + (col * 120) / width + (row * 40) / height;
            if ((row / 6) % 4 == 1 && (col / 3) % 5 != 0 && col < width / 2) value = 200;
            if (col >= boxX && col < boxX + width / 4 && row >= boxY && row < boxY + height / 4)
                value = 230 - ((col + row) % 16) * 4;
            value += ((col * 31 + row * 17 + frame) % 7) - 3;
            if (noise > 0) {
                std::uint32_t h = static_cast<std::uint32_t>(col) * 73856093u ^
                                  static_cast<std::uint32_t>(row) * 19349663u ^
                                  static_cast<std::uint32_t>(frame) * 83492791u;
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                h ^= h >> 15;
                value += static_cast<int>(h % static_cast<std::uint32_t>(2 * noise + 1)) - noise;
            }
            line[col] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
        }
    }
    for (int row = 0; row < uv.height; ++row) {
        std::uint8_t* line = uv.data + static_cast<std::size_t>(row) * uv.bytesPerRow;
        for (int col = 0; col < uv.width; ++col) {
            line[2 * col] =
                static_cast<std::uint8_t>(128 + (col * 40) / std::max(uv.width, 1) - 20);
            line[2 * col + 1] =
                static_cast<std::uint8_t>(128 + (row * 30) / std::max(uv.height, 1) - 15);
        }
    }
    return buffer;
}

}  // namespace duvela::testing
