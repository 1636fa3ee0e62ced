// The welcome's small button that shows the site's download page as a code in a popover, for
// the phone's camera. Not the pairing code, and the popover says so.
#pragma once

#include <QFrame>
#include <QImage>

#include <optional>
#include <string>
#include <vector>

#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::windows {

// One pixel per module; null when no code can be made.
QImage installQRImage(const std::vector<std::string>& preferredLanguages, double points);

// The popover's content; it opens in a `ui::Popover` pointing up at its button.
class InstallQRPopover : public QFrame {
    Q_OBJECT
  public:
    explicit InstallQRPopover(const std::vector<std::string>& preferredLanguages,
                              QWidget* parent = nullptr);
    static constexpr int popoverWidth = 240;
    static constexpr double codeSide = 128;
};

class InstallQRButton : public ui::MacTextButton {
    Q_OBJECT
  public:
    InstallQRButton(const QString& title, std::vector<std::string> preferredLanguages,
                    QWidget* parent = nullptr);
    ~InstallQRButton() override;
    bool shown() const { return popover_.shown(); }
    void setShown(bool shown);
    ui::Popover* popover() const { return popover_.popover(); }
    // A demo scene ending in "-install-qr" opens the popover half a second after the button
    // first shows.
    void openForDemo(const std::shared_ptr<platform::MainQueue>& main,
                     const std::optional<std::string>& scene);

  private:
    std::vector<std::string> languages_;
    ui::PopoverState popover_;
    platform::Timer demoTimer_;
};

}  // namespace duvela::windows
