/*
 * Blurs images with two one-dimensional Gaussian passes and uses that to paint soft shadows and
 * glows. paintBlurred renders the caller's drawing into a transparent layer padded for the spread,
 * tints it if asked, hands it to gaussianBlur and draws the result back at logical size.
 * gaussianBlur unpacks the pixels into floats, runs blurPass along the rows and then the columns
 * with one kernel, and packs them again. The work is done on premultiplied pixels, so clear pixels
 * add no colour to soft edges.
 */
#include "DuvelaUI/Widgets/Blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace duvela::ui {

namespace {

// Reaches three sigmas to each side, where the weights have become negligible: sigma 2 gives half
// = 6 and 13 weights. Sigma must be above zero, since the exponent divides by it.
std::vector<float> gaussianKernel(double sigma) {
    const int half = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
    std::vector<float> kernel(static_cast<std::size_t>(2 * half + 1));
    double sum = 0;
    for (int i = -half; i <= half; ++i) {
        const double v = std::exp(-(i * i) / (2 * sigma * sigma));
        kernel[static_cast<std::size_t>(i + half)] = static_cast<float>(v);
        sum += v;
    }
    // Weights that sum to 1 keep an evenly filled area at its value.
    for (float& v : kernel) v = static_cast<float>(v / sum);
    return kernel;
}

// One pass along rows (stride 1) or columns (stride = width) of a 4-channel float buffer.
void blurPass(std::vector<float>& data, int width, int height, bool alongRows,
              const std::vector<float>& kernel) {
    const int half = static_cast<int>(kernel.size() / 2);
    const int lines = alongRows ? height : width;
    const int length = alongRows ? width : height;
    // Results collect here first, because the later pixels of the line still need their unblurred
    // neighbours.
    std::vector<float> line(static_cast<std::size_t>(length) * 4);
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> float* {
            const int x = alongRows ? i : l;
            const int y = alongRows ? l : i;
            return &data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(x)) *
                         4];
        };
        for (int i = 0; i < length; ++i) {
            float acc[4] = {0, 0, 0, 0};
            // Neighbours beyond the edge are dropped without rescaling the remaining weights,
            // which is what makes the outside count as clear. At i = 0 with half = 6, j runs from
            // 0 to 6 and takes weights 6 to 12, so an opaque edge pixel falls to a little over
            // half.
            const int from = std::max(0, i - half);
            const int to = std::min(length - 1, i + half);
            for (int j = from; j <= to; ++j) {
                const float k = kernel[static_cast<std::size_t>(j - i + half)];
                const float* px = at(j);
                for (int c = 0; c < 4; ++c) acc[c] += k * px[c];
            }
            std::copy(acc, acc + 4, &line[static_cast<std::size_t>(i) * 4]);
        }
        for (int i = 0; i < length; ++i)
            std::copy_n(&line[static_cast<std::size_t>(i) * 4], 4, at(i));
    }
}

}  // namespace

void gaussianBlur(QImage& image, double sigma) {
    if (sigma <= 0 || image.isNull()) return;
    // The loops below read pixels as premultiplied QRgb, so the caller's image may come back in a
    // different format than it had.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    std::vector<float> data(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            float* px = &data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                               static_cast<std::size_t>(x)) *
                              4];
            px[0] = static_cast<float>(qAlpha(row[x]));
            px[1] = static_cast<float>(qRed(row[x]));
            px[2] = static_cast<float>(qGreen(row[x]));
            px[3] = static_cast<float>(qBlue(row[x]));
        }
    }
    const auto kernel = gaussianKernel(sigma);
    blurPass(data, w, h, true, kernel);
    blurPass(data, w, h, false, kernel);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float* px = &data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                     static_cast<std::size_t>(x)) *
                                    4];
            auto byte = [](float v) {
                return std::clamp(static_cast<int>(std::lround(v)), 0, 255);
            };
            const int a = byte(px[0]);
            // Premultiplied: no channel may exceed alpha.
            row[x] = qRgba(std::min(byte(px[1]), a), std::min(byte(px[2]), a),
                           std::min(byte(px[3]), a), a);
        }
    }
}

void paintBlurred(QPainter& painter, const QRectF& bounds, double radius,
                  std::optional<QColor> tint, const std::function<void(QPainter&)>& draw) {
    const double sigma = std::max(radius / 2, 0.0);
    // The blur spreads three sigmas past the drawing, plus one unit to spare: radius 8 gives sigma
    // 4 and a margin of 13.
    const double margin = std::ceil(3 * sigma) + 1;
    const QRectF area = bounds.adjusted(-margin, -margin, margin, margin);
    // The device transform holds the pixel ratio of the target as well as any scaling.
    const double deviceScale =
        std::max(1.0, std::sqrt(std::abs(painter.deviceTransform().determinant())));
    // Four image pixels per sigma are plenty for a soft edge.
    const double scale =
        sigma > 0 ? std::min(deviceScale, std::max(4.0 / sigma, 0.125)) : deviceScale;
    // Radius 40 has sigma 20, so scale is 0.2 and the layer is blurred with sigma 4. Above sigma
    // 32 the floor of 0.125 holds and the layer's sigma grows again.
    const QSize size(std::max(1, static_cast<int>(std::ceil(area.width() * scale))),
                     std::max(1, static_cast<int>(std::ceil(area.height() * scale))));
    QImage layer(size, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // In this order a logical point lands at (point - area.topLeft()) * scale, so the padded
        // corner becomes pixel 0, 0.
        p.scale(scale, scale);
        p.translate(-area.topLeft());
        draw(p);
        if (tint) {
            // SourceIn keeps only the coverage of what was drawn. The fill goes through the same
            // painter, so `draw` has to leave its transform and clip as it found them.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(area, *tint);
        }
    }
    // The inner painter has ended with its scope before the pixels are changed; sigma is converted
    // to layer pixels.
    gaussianBlur(layer, sigma * scale);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The target comes from the rounded-up pixel size, not from `area`: 41 units at scale 0.2 take
    // 9 pixels, drawn 45 wide. Using 41 would squeeze the picture.
    painter.drawImage(QRectF(area.topLeft(), QSizeF(size.width() / scale, size.height() / scale)),
                      layer);
    painter.restore();
}

}  // namespace duvela::ui
