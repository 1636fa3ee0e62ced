// The shell's windows on Qt: the welcome (made once, hidden and shown again), the reopen window
// around the menu panel, the Add-iPhone window beside an anchor, and the contents of the demo
// scenes that show one of these.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Windows/AddIPhoneWindow.h"
#include "Duvela/Windows/QtShellWindowsActions.h"
#include "Duvela/Windows/ReopenWindow.h"
#include "Duvela/Windows/ShellWindows.h"
#include "Duvela/Windows/WelcomeWindow.h"

namespace duvela::windows {

class QtShellWindows : public ShellWindows {
  public:
    // `makePanel` makes a menu panel of the model; the reopen window and its demo scene host one.
    QtShellWindows(std::shared_ptr<MacAppModel> model, WindowActions actions,
                   std::function<std::unique_ptr<QWidget>()> makePanel);
    ~QtShellWindows() override;

    bool welcomeExists() const override { return welcome_ != nullptr; }
    // On the screen: a minimised window still counts as visible to Qt.
    bool welcomeVisible() const override {
        return welcome_ && welcome_->isVisible() && !welcome_->isMinimized();
    }
    void makeWelcome(std::function<void()> finish, std::function<void()> willClose) override;
    void raiseWelcome(bool overOtherApplications) override;
    void closeWelcome() override;
    void showReopenWindow() override;
    std::unique_ptr<QWidget> demoContent(std::string_view scene) override;
    QWidget* openPairingBeside(QWidget* anchor) override;

    // The pane's "大きく表示" opens without revealing; the welcome reveals the code at once.
    QWidget* openPairingWindow(QWidget* anchor, bool reveal);
    void closePairingWindow();
    bool pairingWindowVisible() const { return pairing_.visible(); }

    WelcomeWindow* welcomeWindow() const { return welcome_.data(); }
    ReopenWindow* reopenWindow() const { return reopen_.data(); }
    AddIPhoneWindow* pairingWindow() const { return pairing_.window(); }

  private:
    std::shared_ptr<MacAppModel> model_;
    WindowActions actions_;
    std::function<std::unique_ptr<QWidget>()> makePanel_;
    QPointer<WelcomeWindow> welcome_;
    QPointer<ReopenWindow> reopen_;
    PairingWindowSlot pairing_;
};

}  // namespace duvela::windows
