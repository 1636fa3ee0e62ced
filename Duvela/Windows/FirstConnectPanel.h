// The first-connect notice as Qt shows it: a frameless tool window above the others that takes
// no focus and lets every click through to the windows under it, drawn as a dark rounded card.
// Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string_view>

#include "Duvela/Windows/FirstConnect.h"

namespace duvela::windows {

// The card: the picture of the computer and the phone, the title and the line under it.
class FirstConnectNoticeView : public QWidget {
    Q_OBJECT
  public:
    FirstConnectNoticeView(PhoneSide side, bool trying, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class FirstConnectPanelWindow : public QWidget {
    Q_OBJECT
  public:
    FirstConnectPanelWindow();
    // Replaces the card; the window takes its size.
    void setContent(PhoneSide side, bool trying);
    FirstConnectNoticeView* view() const { return view_; }

  private:
    FirstConnectNoticeView* view_ = nullptr;
};

class QtFirstConnectPanel final : public FirstConnectPanel {
  public:
    QtFirstConnectPanel();
    ~QtFirstConnectPanel() override;
    std::pair<double, double> setContent(PhoneSide side, bool trying) override;
    void moveTo(double x, double y) override;
    void showInFront() override;
    void hide() override;
    FirstConnectPanelWindow* widget() const { return window_.data(); }

  private:
    QPointer<FirstConnectPanelWindow> window_;
};

// The content of a demo run's window for "first-notice" and "first-notice-try": the card for a
// phone on the right, 20 on every side; none for every other scene.
std::unique_ptr<QWidget> firstConnectDemoContent(std::string_view scene);

}  // namespace duvela::windows
