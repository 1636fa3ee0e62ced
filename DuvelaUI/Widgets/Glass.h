// The two glass surfaces the panes, cards and buttons sit on: a frosted, lightly lit pane tinted
// black (0.25, or 0.55 when strong) with a soft rim, painted over the dark background. `GlassCard`
// is a container widget that paints the card behind its children.
#pragma once

#include <QFrame>
#include <QPainter>
#include <QRectF>

namespace duvela::ui {

void paintGlassCard(QPainter& painter, const QRectF& rect, bool strong, double cornerRadius);
// The interactive variant brightens under the pointer and while pressed.
void paintGlassCapsule(QPainter& painter, const QRectF& rect, bool strong, bool hovered = false,
                       bool pressed = false);

class GlassCard : public QFrame {
    Q_OBJECT
  public:
    explicit GlassCard(QWidget* parent = nullptr, bool strong = false, double cornerRadius = 16);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool strong_;
    double cornerRadius_;
};

}  // namespace duvela::ui
