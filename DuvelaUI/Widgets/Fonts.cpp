#include "DuvelaUI/Widgets/Fonts.h"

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
    font.setPixelSize(qRound(pixelSize));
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
