// The scroll container around the routed pane: exactly as tall as its content while that fits
// under the height limit, and as tall as the limit beyond, with the rest reachable by scrolling.
// Its scroll indicator floats over the content's edge, so the content keeps the panel's width.
#pragma once

#include <QPointer>
#include <QScrollArea>

class QScrollBar;

namespace duvela::panel {

class ScreenFittingScroll : public QScrollArea {
    Q_OBJECT
  public:
    explicit ScreenFittingScroll(QWidget* parent = nullptr);

    // The old content is let go (deleted once the event that led here has finished).
    void setContent(QWidget* content, bool startAtBottom);
    QWidget* content() const { return content_; }
    void setLimit(double limit);
    double limit() const { return limit_; }
    // Measures the content and sets this container's height.
    void fit();
    bool scrolls() const;
    QScrollBar* indicator() const { return indicator_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placeIndicator();
    QPointer<QWidget> content_;
    QScrollBar* indicator_;
    double limit_ = 4000;
    bool fitPosted_ = false;
    bool startAtBottom_ = false;
};

}  // namespace duvela::panel
