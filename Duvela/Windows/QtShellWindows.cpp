/*
 * Builds the shell's windows on demand and brings them to the front. Each request goes through a
 * few helpers: a window is made if its pointer is still empty, centred while off the screen, then
 * un-minimised, shown, raised and activated. The welcome and reopen windows are held by QPointer
 * and deleted by the destructor, while the pairing window is left to its slot. Demo scenes get the
 * same views without a window around them, owned by the caller.
 */
#include "Duvela/Windows/QtShellWindows.h"

#include <QGuiApplication>
#include <QScreen>

#include "Duvela/Support/UpdateInstall.h"
#include "Duvela/Windows/UpdateWindow.h"

namespace duvela::windows {

namespace {

// Shown, restored when minimised, in front and active.
void bringToFront(QWidget& window) {
    // Clears only the minimised bit, so a maximised or full-screen state survives the restore.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

// Opened centred on its screen; it stays there, inside the screen, as its content changes.
template <class Window>
void centreOnScreen(Window& window) {
    // Sized first, since the centred position depends on the final size.
    window.adjustSize();
    window.placement().place(window.placement().centredWhenOpened(window.screen()));
}

// The updater's window in each state of its session, with made-up versions; its buttons do
// nothing in a demo.
std::unique_ptr<QWidget> updateDemoContent(std::string_view scene) {
    using K = UpdateWindowState::Kind;
    // The scene's name picks the kind, and the other fields are filled for all scenes alike. The
    // critical scene also matches the "found" prefix, so it gets that kind plus the flag. The
    // download scene stands at 19.7 of 48.3 million, about 41 percent.
    UpdateWindowState state;
    state.version = "1.5";
    state.runningVersion = "1.4";
    state.releaseNotes = "https://duvela.app/release-notes/#v1.5";
    state.total = 48'300'000;
    if (scene == "update-window-checking") state.kind = K::checking;
    if (scene == "update-window-up-to-date") state.kind = K::upToDate;
    if (scene.starts_with("update-window-found")) state.kind = K::found;
    state.critical = scene == "update-window-found-critical";
    if (scene == "update-window-downloading") {
        state.kind = K::downloading;
        state.received = 19'700'000;
    }
    if (scene == "update-window-ready") state.kind = K::ready;
    if (scene == "update-window-postponed") state.kind = K::postponed;
    if (scene == "update-window-failed") {
        state.kind = K::failed;
        state.reason = UpdateRefusal{UpdateRefusal::Kind::truncated, {}}.description();
    }
    return std::make_unique<UpdateView>(state, UpdateWindowActions{});
}

}  // namespace

QtShellWindows::QtShellWindows(std::shared_ptr<MacAppModel> model, WindowActions actions,
                               std::function<std::unique_ptr<QWidget>()> makePanel)
    : model_(std::move(model)),
      actions_(std::move(actions)),
      makePanel_(std::move(makePanel)),
      pairing_(model_, actions_) {
    // Held weakly, so the default actions never keep the model alive; once it is gone they do
    // nothing. Slots the caller has filled are left as they are.
    std::weak_ptr<MacAppModel> weak = model_;
    if (!actions_.requestScreenCapture)
        actions_.requestScreenCapture = [weak] {
            if (auto m = weak.lock()) m->promptScreenCapture();
        };
    if (!actions_.relaunch)
        actions_.relaunch = [weak] {
            if (auto m = weak.lock()) m->relaunch();
        };
}

QtShellWindows::~QtShellWindows() {
    // Hidden while whole, so that what follows a hide never meets a half-destroyed window.
    for (QWidget* window :
         {static_cast<QWidget*>(welcome_.data()), static_cast<QWidget*>(reopen_.data())}) {
        // Null when the window was never made or Qt has already destroyed it.
        if (!window) continue;
        window->hide();
        delete window;
    }
}

void QtShellWindows::makeWelcome(std::function<void()> finish, std::function<void()> willClose) {
    // A second call keeps the existing window with its first callbacks; the new ones are dropped.
    if (welcome_) return;
    welcome_ = new WelcomeWindow(model_, actions_, std::move(finish), std::move(willClose),
                                 [this](QWidget* anchor) { openPairingWindow(anchor, true); });
}

void QtShellWindows::raiseWelcome(bool overOtherApplications) {
    if (!welcome_) return;
    // Centred only when coming back from hidden. A minimised window still counts as visible, so it
    // returns to where the user left it.
    if (!welcome_->isVisible()) centreOnScreen(*welcome_);
    bringToFront(*welcome_);
    if (overOtherApplications && actions_.activate) actions_.activate();
}

void QtShellWindows::closeWelcome() {
    // Skips a window already hidden, which would otherwise get another close event.
    if (welcome_ && welcome_->isVisible()) welcome_->close();
}

void QtShellWindows::showReopenWindow() {
    if (!reopen_) {
        // Centred once, when made; later calls leave it where it is. Without a panel factory the
        // window holds just the note.
        reopen_ = new ReopenWindow(makePanel_ ? makePanel_() : nullptr);
        centreOnScreen(*reopen_);
    }
    bringToFront(*reopen_);
    if (actions_.activate) actions_.activate();
}

std::unique_ptr<QWidget> QtShellWindows::demoContent(std::string_view scene) {
    // The pairing callback captures this object, so the content must not outlive it. An unknown
    // scene falls through to null.
    if (scene.starts_with("welcome"))
        return std::make_unique<WelcomeView>(
            model_, actions_, [] {}, [this](QWidget* anchor) { openPairingWindow(anchor, true); });
    if (scene == "pairing-large" || scene == "pairing-large-hidden")
        return std::make_unique<LargePairingView>(model_, actions_, [] {});
    if (scene.starts_with("update-window-")) return updateDemoContent(scene);
    if (scene == "reopen-menu")
        return std::make_unique<ReopenMenuView>(makePanel_ ? makePanel_() : nullptr);
    return nullptr;
}

QWidget* QtShellWindows::openPairingBeside(QWidget* anchor) {
    return openPairingWindow(anchor, false);
}

QWidget* QtShellWindows::openPairingWindow(QWidget* anchor, bool reveal) {
    return pairing_.open(anchor, reveal);
}

void QtShellWindows::closePairingWindow() {
    pairing_.close();
}

}  // namespace duvela::windows
