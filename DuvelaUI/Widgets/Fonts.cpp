#include "DuvelaUI/Widgets/Fonts.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace duvela::ui {

namespace {

// Installed: Thin, Light, DemiLight, Regular, Medium, Bold, Black. Semibold sits halfway between
// Medium and Bold; it takes Bold so that a semibold title still stands apart from medium rows.
QFont::Weight installedWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return QFont::Normal;
        case FontWeight::medium:
            return QFont::Medium;
        case FontWeight::semibold:
        case FontWeight::bold:
            return QFont::Bold;
    }
    return QFont::Normal;
}

}  // namespace

QFont uiFont(double pixelSize, FontWeight weight) {
    QFont font(QStringLiteral("Noto Sans CJK JP"));
    if (pixelSize == std::round(pixelSize)) {
        font.setPixelSize(static_cast<int>(pixelSize));
    } else {
        // Pixel sizes are whole numbers to Qt; a size between two (a glyph of 14.5, a line
        // shrunk by a quarter) goes through points at the screen's logical resolution, which is
        // how Qt turns points back into pixels.
        const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                    ? QGuiApplication::primaryScreen()
                                    : nullptr;
        const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        font.setPointSizeF(pixelSize * 72.0 / dpi);
    }
    font.setWeight(installedWeight(weight));
    // Design metrics: a full-width character is exactly one em wide at every size.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferOutline);
    return font;
}

QColor toQColor(const Color& color) {
    return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                            static_cast<float>(color.blue), static_cast<float>(color.opacity));
}

}  // namespace duvela::ui
