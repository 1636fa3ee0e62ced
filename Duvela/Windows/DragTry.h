// The small window a new user finds on the phone's display: it asks to be dragged back onto a
// computer screen and, once it has left the phone's screen, congratulates and offers the first
// two setup choices. The controller keeps the one open window, follows its screen and closes it
// when the phone's screen goes; the window itself is the window system's (see DragTryWindow.h).
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panes/Core/PaneKit.h"
#include "Duvela/Windows/ScreenDirectory.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::windows {

// Whether the window has been dragged off the phone's display; views redraw on each change.
class DragTryState {
  public:
    bool done() const { return done_; }
    void markDone();
    // Runs after each change for as long as the state lives.
    void observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }

  private:
    bool done_ = false;
    std::vector<std::function<void()>> observers_;
};

// What a drag-try window offers its controller.
class DragTryWindow {
  public:
    // Closing hides the window for good; it is not reused.
    virtual ~DragTryWindow() = default;
    // The size the content asks for.
    virtual std::pair<double, double> fittingSize() const = 0;
    // The window's rectangle, top-left origin.
    virtual RectValue frame() const = 0;
    // Places the top-left corner and shows the window in front, without taking the focus from
    // another application.
    virtual void showAt(double x, double y) = 0;
    // Takes the content's current size, keeping the top-left corner.
    virtual void fitContent() = 0;
};

// Where the window opens: centred on the screen's available rectangle.
std::pair<double, double> dragTryOrigin(const RectValue& available, double width, double height);

// What a change of the window's screen does (first rule that matches).
enum class DragTryScreenStep {
    close,     // the phone's screen is gone
    nothing,   // no window, still on the phone, or already done
    markDone,  // first time off the phone's screen
};
DragTryScreenStep dragTryScreenStep(bool phoneScreenPresent, bool windowOpen,
                                    std::optional<std::uint32_t> windowDisplayID,
                                    std::uint32_t phoneDisplayID, bool done);

class DragTryController {
  public:
    // Makes the window around a new state; `onClose` closes it through the controller.
    using MakeWindow = std::function<std::unique_ptr<DragTryWindow>(
        std::shared_ptr<DragTryState> state, PhoneSide side, std::function<void()> onClose)>;
    static constexpr std::uint64_t refitDelayNs = 50'000'000;

    DragTryController(ScreenDirectory& screens, std::shared_ptr<platform::MainQueue> main,
                      std::weak_ptr<MacAppModel> model, MakeWindow makeWindow);
    ~DragTryController();
    DragTryController(const DragTryController&) = delete;
    DragTryController& operator=(const DragTryController&) = delete;

    // Opens the window centred on the screen of the display; nothing when one is open or no
    // screen carries that id.
    void open(std::uint32_t displayID, PhoneSide side);
    // Safe when nothing is open.
    void close();
    // The window reports each change of its screen here.
    void windowScreenChanged();
    // The model whose choices and run log the next window uses.
    void setModel(std::weak_ptr<MacAppModel> model) { model_ = std::move(model); }

    bool isOpen() const { return window_ != nullptr; }
    std::optional<std::uint32_t> displayID() const { return displayID_; }
    DragTryWindow* window() const { return window_.get(); }
    const std::shared_ptr<DragTryState>& state() const { return state_; }

  private:
    ScreenDirectory& screens_;
    std::shared_ptr<platform::MainQueue> main_;
    std::weak_ptr<MacAppModel> model_;
    MakeWindow makeWindow_;
    std::unique_ptr<DragTryWindow> window_;
    std::optional<std::uint32_t> displayID_;
    std::shared_ptr<DragTryState> state_;
    std::optional<ScreenDirectory::ObserverID> observer_;
    platform::Timer refit_;
};

// The texts of the window.
namespace dragTryTexts {
std::string title();
std::string dragBack();
std::string fillScreen();
std::string doneTitle();
std::string touchLater();
std::string textSizeTitle();
std::string placementTitle();
std::string laterNote();
std::string close();
}  // namespace dragTryTexts

// The first-setup choices shown once the window is done, from the model.
struct FirstSetupChoicesModel {
    std::vector<TextSizePreference> textSizes;
    std::vector<panes::OptionTile> textSizeTiles;
    std::vector<MacAppModel::PlacementChoice> placements;
    std::vector<panes::OptionTile> placementTiles;

    static FirstSetupChoicesModel of(const MacAppModel& model);
};
// The choices, applied to the model and logged.
void chooseTextSize(MacAppModel& model, TextSizePreference size);
void choosePlacement(MacAppModel& model, MacAppModel::PlacementChoice choice);

}  // namespace duvela::windows
