// The circular progress indicator of the look kit: a trimmed circle that turns once a second
// while shown, and stands still under reduced motion. The pairing screens show it while a code
// is being made or a phone registers, small in the panel and larger in their window.
#pragma once

#include <QTimer>
#include <QWidget>

#include <optional>

namespace duvela::ui {

class ProgressSpinner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int smallSide = 16;
    static constexpr int regularSide = 22;

    // Without `reduceMotion` it follows the setting of the window it is shown in.
    explicit ProgressSpinner(int side, std::optional<bool> reduceMotion = std::nullopt,
                             QWidget* parent = nullptr);
    bool turning() const { return timer_.isActive(); }
    double angle() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    bool still() const;
    std::optional<bool> reduceMotion_;
    QTimer timer_;
};

}  // namespace duvela::ui
