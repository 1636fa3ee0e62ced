/*
 * Turns the server's BGRA pixels into the format of a destination buffer, and a buffer back into
 * RGBA. convertFromBGRA picks the libyuv routine from the destination's own format and then tags
 * the buffer through colorAttachmentsFor, so pixels and colour description change together. libyuv
 * names formats by the value of a little-endian word: its ARGB is B, G, R, A in memory and its
 * ABGR is R, G, B, A.
 */
#include "Platform/Capture/PixelConversion.h"

#include <libyuv.h>

namespace duvela::platform {

ColorAttachments colorAttachmentsFor(std::uint32_t format) {
    // libyuv's 4:2:0 conversions use the BT.601 matrix; the desktop's pixels are sRGB, whose
    // primaries are those of BT.709.
    if (PixelFormat::isBiPlanar420(format))
        return ColorAttachments{"ITU_R_709_2", "IEC_sRGB", "ITU_R_601_4"};
    return ColorAttachments{"ITU_R_709_2", "IEC_sRGB", std::nullopt};
}

void convertFromBGRA(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                     PixelBuffer& destination) {
    const int w = destination.width();
    const int h = destination.height();
    const int stride = static_cast<int>(sourceBytesPerRow);
    const auto& p0 = destination.plane(0);
    switch (destination.pixelFormat()) {
        case PixelFormat::yuv420Video: {
            const auto& p1 = destination.plane(1);
            libyuv::ARGBToNV12(source, stride, p0.data, static_cast<int>(p0.bytesPerRow), p1.data,
                               static_cast<int>(p1.bytesPerRow), w, h);
            break;
        }
        case PixelFormat::yuv420Full: {
            // Full range goes through planar chroma, then interleaves it.
            const auto& p1 = destination.plane(1);
            // Halves are rounded up so that an odd last column or row keeps its chroma: a 5 x 3
            // image has 3 x 2 samples, 6 bytes in u and 6 in v.
            const int cw = (w + 1) / 2;
            const int ch = (h + 1) / 2;
            // Kept per thread, so later frames reuse the memory and two threads converting at once
            // do not share it.
            thread_local std::vector<std::uint8_t> u;
            thread_local std::vector<std::uint8_t> v;
            u.resize(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
            v.resize(u.size());
            libyuv::ARGBToJ420(source, stride, p0.data, static_cast<int>(p0.bytesPerRow), u.data(),
                               cw, v.data(), cw, w, h);
            libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, p1.data,
                                 static_cast<int>(p1.bytesPerRow), cw, ch);
            break;
        }
        default:
            libyuv::ARGBCopy(source, stride, p0.data, static_cast<int>(p0.bytesPerRow), w, h);
            break;
    }
    destination.attachments() = colorAttachmentsFor(destination.pixelFormat());
}

std::vector<std::uint8_t> rgbaPixels(const PixelBuffer& buffer) {
    const int w = buffer.width();
    const int h = buffer.height();
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    const auto& p0 = buffer.plane(0);
    if (buffer.isPlanar()) {
        const auto& p1 = buffer.plane(1);
        std::vector<std::uint8_t> argb(rgba.size());
        // The constants must match the range the buffer was written in: full range luma spans 0 to
        // 255, video range 16 to 235, and the wrong choice would change the contrast.
        const auto* constants = buffer.pixelFormat() == PixelFormat::yuv420Full
                                    ? &libyuv::kYuvJPEGConstants
                                    : &libyuv::kYuvI601Constants;
        libyuv::NV12ToARGBMatrix(p0.data, static_cast<int>(p0.bytesPerRow), p1.data,
                                 static_cast<int>(p1.bytesPerRow), argb.data(), w * 4, constants, w,
                                 h);
        libyuv::ARGBToABGR(argb.data(), w * 4, rgba.data(), w * 4, w, h);
    } else {
        libyuv::ARGBToABGR(p0.data, static_cast<int>(p0.bytesPerRow), rgba.data(), w * 4, w, h);
    }
    // The fourth byte of a BGRX grab carries no alpha, so it is overwritten here.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
    return rgba;
}

}  // namespace duvela::platform
