// The picture of the computer and the phone joined by the seam, lit by the engine's state: no
// line when off, a faint line when dim, a line growing to full height while preparing, full light
// with the phone's screen on while sending. The growth restarts on every change of glow; a change
// of the picture's sizes eases out over 0.3 s. Both are skipped when motion is reduced (here or
// on a parent, ui::reducesMotion).
#pragma once

#include <QVariantAnimation>
#include <QWidget>

#include "DuvelaUI/Core/IllustrationGeometry.h"
#include "DuvelaUI/Core/MacThemeTexts.h"

namespace duvela::ui {

class PairHeroWidget : public QWidget {
    Q_OBJECT
  public:
    PairHeroWidget(PairHeroGlow glow, double macWidth, double phoneWidth, bool phoneOnLeft = false,
                   QWidget* parent = nullptr);

    void setGlow(PairHeroGlow glow);
    PairHeroGlow glow() const { return glow_; }
    void setReduceMotion(bool reduce);
    bool grown() const { return grown_; }
    // Moves to these widths from the ones shown now.
    void setSizes(double macWidth, double phoneWidth);
    double macWidth() const { return macWidth_; }
    double phoneWidth() const { return phoneWidth_; }
    static constexpr int resizeMilliseconds = 300;
    QVariantAnimation& sizeAnimation() { return sizes_; }

    // The lit line as drawn now: none when off.
    bool seamLineShown() const { return glow_ != PairHeroGlow::off; }
    double seamLineHeight() const;
    double seamLineOpacity() const { return glow_ == PairHeroGlow::dim ? 0.45 : 1.0; }
    double fullSeamHeight() const { return PairRowGeometry::heroSeamHeight(phoneWidth_); }
    static constexpr int growMilliseconds = 900;
    QVariantAnimation& growAnimation() { return grow_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void glowChanged();
    bool motionReduced() const;
    void paintPicture(QPainter& painter) const;

    PairHeroGlow glow_;
    double macWidth_, phoneWidth_;
    bool phoneOnLeft_;
    bool reduceMotion_ = false;
    bool grown_ = false;
    bool shownOnce_ = false;
    QVariantAnimation grow_;
    // The resize runs from the first pair of widths to the second.
    double fromMac_ = 0, fromPhone_ = 0, toMac_ = 0, toPhone_ = 0;
    QVariantAnimation sizes_;
};

}  // namespace duvela::ui
