/*
 * Connects the model's window requests to the drag-try and first-connect controllers, supplying
 * the factories that make their Qt windows. The model arrives after construction, so it sits in a
 * shared box that the drag-try factory reads each time it makes a window. Sides are translated on
 * the way in, and display IDs are handed back to the caller.
 */
#include "Duvela/Windows/QtUiHooks.h"

#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/FirstConnectPanel.h"

namespace duvela::windows {

QtUiHooks::QtUiHooks(std::shared_ptr<ScreenDirectory> screens,
                     std::shared_ptr<platform::MainQueue> main)
    : screens_(std::move(screens)), model_(std::make_shared<std::weak_ptr<MacAppModel>>()) {
    // The queue is copied here and moved into the second controller below, so the two must be made
    // in this order.
    dragTry_ = std::make_unique<DragTryController>(
        *screens_, main, std::weak_ptr<MacAppModel>(),
        [this, model = model_](std::shared_ptr<DragTryState> state, PhoneSide side,
                               std::function<void()> onClose) -> std::unique_ptr<DragTryWindow> {
            auto* view = new DragTryView(std::move(state), side, model->lock(), onClose);
            auto* window =
                new DragTryQtWindow(view, onClose, [this] { dragTry_->windowScreenChanged(); });
            return std::make_unique<QtDragTryWindow>(window);
        });
    firstConnect_ = std::make_unique<FirstConnectController>(
        *screens_, std::move(main), [] { return std::make_unique<QtFirstConnectPanel>(); });
}

QtUiHooks::~QtUiHooks() {
    // The drag-try window's callbacks reach the controller: close it first.
    dragTry_->close();
}

void QtUiHooks::attachModel(std::weak_ptr<MacAppModel> model) {
    *model_ = model;
    dragTry_->setModel(std::move(model));
}

PhoneSide QtUiHooks::phoneSide(Side side) {
    switch (side) {
        case Side::left:
            return PhoneSide::left;
        case Side::right:
            return PhoneSide::right;
        case Side::above:
            return PhoneSide::above;
        case Side::below:
            return PhoneSide::below;
    }
    // Reached only by a value outside the enum.
    return PhoneSide::right;
}

std::optional<std::optional<std::uint32_t>> QtUiHooks::dragTryWindowDisplay() const {
    // The outer optional tells whether a window is open, the inner one which display it is on.
    if (!dragTry_->isOpen()) return std::nullopt;
    return dragTry_->displayID();
}

void QtUiHooks::openDragTryWindow(std::uint32_t displayID, Side side) {
    dragTry_->open(displayID, phoneSide(side));
}

void QtUiHooks::closeDragTryWindow() {
    dragTry_->close();
}

std::optional<std::uint32_t> QtUiHooks::showFirstConnectNotice(
    Side side, bool tryWindowShown, std::optional<std::uint32_t> virtualDisplayID) {
    const auto screen = noticeScreen(*screens_, virtualDisplayID);
    firstConnect_->show(phoneSide(side), tryWindowShown, screen);
    // The notice is requested even without a screen; the caller then gets no ID.
    if (!screen) return std::nullopt;
    return screen->displayID;
}

}  // namespace duvela::windows
