// The windows the application's shell opens by itself: the first-run welcome, the window that
// stands in for the tray icon when the user opens the application again, and the windows of a demo
// run. The Qt implementation lives beside this header; the shell's tests use a recording fake.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

class QWidget;

namespace duvela {

class ShellWindows {
  public:
    virtual ~ShellWindows() = default;

    // The welcome window is made on its first show and then only hidden and shown again.
    virtual bool welcomeExists() const = 0;
    virtual bool welcomeVisible() const = 0;
    // Makes the window, still hidden. `finish` is the content's finish action; `willClose` runs
    // each time the window closes, by the user or through `closeWelcome`.
    virtual void makeWelcome(std::function<void()> finish, std::function<void()> willClose) = 0;
    // Makes it the key window in front and activates the application; `overOtherApplications`
    // also raises it when another application is active.
    virtual void raiseWelcome(bool overOtherApplications) = 0;
    virtual void closeWelcome() = 0;

    // The window that shows the whole menu panel with a note under it.
    virtual void showReopenWindow() = 0;

    // Demo runs: the content of the scene's window; none for scenes whose window shows the menu
    // panel.
    virtual std::unique_ptr<QWidget> demoContent(std::string_view scene) = 0;
    // Opens or raises the window that adds a phone, beside `anchor`; none when it did not open.
    virtual QWidget* openPairingBeside(QWidget* anchor) = 0;
};

}  // namespace duvela
