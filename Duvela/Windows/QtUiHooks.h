// The windows the model opens and closes as the engine changes, on Qt: the drag-try window on
// the phone's display and the first-connect notice on the computer screen beside it. The screens
// come from the directory; the model (attached after it is made, as it holds these hooks) gives
// the drag-try window its choices and run log. Main thread only.
#pragma once

#include <memory>

#include "Duvela/Lifecycle/UiHooks.h"
#include "Duvela/Windows/DragTry.h"
#include "Duvela/Windows/FirstConnect.h"

namespace duvela::windows {

class QtUiHooks final : public UiHooks {
  public:
    QtUiHooks(std::shared_ptr<ScreenDirectory> screens, std::shared_ptr<platform::MainQueue> main);
    ~QtUiHooks() override;

    void attachModel(std::weak_ptr<MacAppModel> model);

    std::optional<std::optional<std::uint32_t>> dragTryWindowDisplay() const override;
    void openDragTryWindow(std::uint32_t displayID, Side side) override;
    void closeDragTryWindow() override;
    std::optional<std::uint32_t> showFirstConnectNotice(
        Side side, bool tryWindowShown, std::optional<std::uint32_t> virtualDisplayID) override;

    DragTryController& dragTry() { return *dragTry_; }
    FirstConnectController& firstConnect() { return *firstConnect_; }
    static PhoneSide phoneSide(Side side);

  private:
    std::shared_ptr<ScreenDirectory> screens_;
    std::shared_ptr<std::weak_ptr<MacAppModel>> model_;
    std::unique_ptr<DragTryController> dragTry_;
    std::unique_ptr<FirstConnectController> firstConnect_;
};

}  // namespace duvela::windows
