// The welcome's small button that shows the site's download page as a code in a popover, for
// the phone's camera. Not the pairing code, and the popover says so.
#pragma once

#include <QFrame>
#include <QImage>
#include <QPointer>

#include <optional>
#include <string>
#include <vector>

#include "DuvelaUI/Widgets/Buttons.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::windows {

// One pixel per module; null when no code can be made.
QImage installQRImage(const std::vector<std::string>& preferredLanguages, double points);

class InstallQRPopover : public QFrame {
  public:
    explicit InstallQRPopover(const std::vector<std::string>& preferredLanguages,
                              QWidget* parent = nullptr);
    static constexpr int popoverWidth = 240;
    static constexpr double codeSide = 128;
};

class InstallQRButton : public ui::MacTextButton {
  public:
    InstallQRButton(const QString& title, std::vector<std::string> preferredLanguages,
                    QWidget* parent = nullptr);
    ~InstallQRButton() override;
    bool shown() const { return shown_; }
    void setShown(bool shown);
    InstallQRPopover* popover() const { return popover_; }
    // A demo scene ending in "-install-qr" opens the popover half a second after the button
    // first shows.
    void openForDemo(const std::shared_ptr<platform::MainQueue>& main,
                     const std::optional<std::string>& scene);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::vector<std::string> languages_;
    bool shown_ = false;
    QPointer<InstallQRPopover> popover_;
    platform::Timer demoTimer_;
};

}  // namespace duvela::windows
