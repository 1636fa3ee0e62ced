// The drawn pieces as widgets for the panes and windows: each takes its measured size, paints
// its piece, and reads as one picture to assistive technology where it has a label (the
// wordmark, the Mac-and-phone picture); the others stay out of the accessibility tree.
#pragma once

#include <QWidget>

#include <functional>

namespace duvela::ui {

class IllustrationWidget : public QWidget {
    Q_OBJECT
  public:
    using Paint = std::function<void(QPainter&, const QRectF&)>;
    // No label: a decoration, hidden from assistive technology.
    IllustrationWidget(QSize size, Paint paint, const QString& label = {},
                       QWidget* parent = nullptr);
    QSize sizeHint() const override { return size_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QSize size_;
    Paint paint_;
};

IllustrationWidget* makeWordmark(double size = 22, QWidget* parent = nullptr);
IllustrationWidget* makePairIllustration(double macWidth, double phoneWidth,
                                         QWidget* parent = nullptr);
IllustrationWidget* makeMacIllustration(double width = 200, QWidget* parent = nullptr);
IllustrationWidget* makePhoneIllustration(double width = 64, bool lit = false,
                                          QWidget* parent = nullptr);

}  // namespace duvela::ui
