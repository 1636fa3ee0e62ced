// The first-run welcome: three numbered steps (allow screen capture, put the app on the phone,
// register the phone), the tagline and the picture, and a note on where the application lives.
// Everything follows the model; the upper part scrolls once the window would outgrow its screen.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "Duvela/Windows/FramePlacement.h"
#include "Duvela/Windows/QtShellWindowsActions.h"
#include "Duvela/Windows/WelcomeAutoClose.h"
#include "Duvela/Windows/WelcomeModel.h"

class QScrollArea;
class QVBoxLayout;

namespace duvela::windows {

class InstallQRButton;

// Rebuilt only when what it shows changes, so that an open popover or the picture's light is not
// thrown away by the model's other changes.
class WelcomeView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int contentWidth = 440;

    // `openPairing` opens the Add-iPhone window beside the given window with the code shown.
    WelcomeView(std::shared_ptr<MacAppModel> model, WindowActions actions,
                std::function<void()> onDone, std::function<void(QWidget* anchor)> openPairing,
                QWidget* parent = nullptr);
    const WelcomeModel& shown() const { return shown_; }
    QScrollArea* upperArea() const { return upperArea_; }
    InstallQRButton* installButton() const { return install_; }
    // The screen the height rule reads now.
    WelcomeScreen screen() const;
    void rebuild();
    // Rebuilt when the screen's height is no longer the one it was built for.
    void followScreen();
    ~WelcomeView() override;

  private:
    QWidget* build();
    QWidget* upperPart();
    QWidget* stepList();
    QWidget* privacyRow();
    QWidget* bottomPart();
    void openSite(const std::string& path) const;

    std::shared_ptr<MacAppModel> model_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
    WindowActions actions_;
    std::shared_ptr<std::function<void()>> onDone_;
    std::function<void(QWidget*)> openPairing_;
    WelcomeModel shown_;
    WelcomeScreen builtFor_;
    QScrollArea* upperArea_ = nullptr;
    InstallQRButton* install_ = nullptr;
};

// The titled window around the view. Made once, then only hidden and shown again.
class WelcomeWindow : public QWidget {
    Q_OBJECT
  public:
    WelcomeWindow(std::shared_ptr<MacAppModel> model, WindowActions actions,
                  std::function<void()> finish, std::function<void()> willClose,
                  std::function<void(QWidget* anchor)> openPairing);
    WelcomeView* view() const { return view_; }
    WelcomeAutoClose& autoClose() { return autoClose_; }
    FramePlacement& placement() { return *placement_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    std::function<void()> willClose_;
    WelcomeView* view_;
    bool screenFollowed_ = false;
    WelcomeAutoClose autoClose_;
    FramePlacement* placement_;
};

}  // namespace duvela::windows
