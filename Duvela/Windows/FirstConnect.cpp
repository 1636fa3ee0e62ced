/*
 * Shows the first-connect notice: it fills the panel, picks a screen, places the panel by its new
 * width, brings it to the front and starts the timer that hides it.
 */
#include "Duvela/Windows/FirstConnect.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela::windows {

// On an area ending at x 1920 with its top at 25, a panel 300 wide goes to 1920 - 300 - 16 = 1604
// and 25 + 12 = 37.
std::pair<double, double> firstConnectOrigin(const RectValue& available, double width) {
    return {available.maxX() - width - 16, available.minY() + 12};
}

FirstConnectController::FirstConnectController(
    ScreenDirectory& screens, std::shared_ptr<platform::MainQueue> main,
    std::function<std::unique_ptr<FirstConnectPanel>()> makePanel)
    : screens_(screens), main_(std::move(main)), makePanel_(std::move(makePanel)) {}

FirstConnectController::~FirstConnectController() {
    // The timer's callback uses this object, so it must not run after it.
    hide_.cancel();
}

void FirstConnectController::show(PhoneSide side, bool trying, std::optional<ScreenInfo> screen) {
    if (!panel_) panel_ = makePanel_();
    if (!panel_) return;
    const auto [width, height] = panel_->setContent(side, trying);
    (void)height;
    if (!screen)
        if (const auto main = screens_.mainDisplayID())
            screen = screenForDisplayID(screens_, *main);
    if (!screen) {
        const auto all = screens_.screens();
        if (!all.empty()) screen = all.front();
    }
    if (screen) {
        const auto [x, y] = firstConnectOrigin(screen->available, width);
        panel_->moveTo(x, y);
    }
    panel_->showInFront();
    shown_ = true;
    // Cancelled on this queue, an earlier hide never runs: it cannot cut this showing short.
    hide_.cancel();
    // Shown at 0 s and again at 3 s, the notice hides at 8 s.
    hide_ = main_->postAfter(hideAfterNs, [this] {
        shown_ = false;
        if (panel_) panel_->hide();
    });
}

namespace firstConnectTexts {
std::string title() {
    return localized({"iPhone につながりました"});
}
std::string detail(PhoneSide side, bool trying) {
    // The bars separate phrases for the label; the card strips them from the spoken text.
    if (trying)
        return localized(
            {"iPhone の|画面に出た|小さな|ウインドウを、|Mac "
             "の画面へ|ドラッグして|みてください。"});
    return phoneSideDragHint(side);
}
}  // namespace firstConnectTexts

}  // namespace duvela::windows
