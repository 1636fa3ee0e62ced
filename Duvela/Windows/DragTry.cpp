/*
 * Runs the exercise of dragging a window off the phone's screen, and offers the choices of text
 * size and phone placement. The controller opens one window centred on that screen and shares a
 * DragTryState with it. Each change of screens leads to one decision: close because the phone's
 * screen has gone, do nothing, or mark the exercise done, log it and refit the window a little
 * later. The choices are built from the model's state, and choosing one sets it in the model and
 * then logs it.
 */
#include "Duvela/Windows/DragTry.h"

#include "Duvela/Model/ModelSettings.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::windows {

namespace {

// Without a logger the choice is simply not recorded; the model has been changed by then in both
// callers.
void logChoice(const MacAppModel& model, std::string_view kind, std::string_view value) {
    if (const auto& logger = model.logger())
        logger->log("first_setup_choice",
                    {{"kind", std::string(kind)}, {"value", std::string(value)}});
}

}  // namespace

// Takes effect once. The flag is set before the observers run, so they already see it as done, and
// one that calls back here returns at once. An observer added during the round is not called in
// it.
void DragTryState::markDone() {
    if (done_) return;
    done_ = true;
    // A copy: an observer may add another.
    const auto observers = observers_;
    for (const auto& changed : observers) changed();
}

// The top-left corner that puts the window's middle on the middle of the area. For an area from x
// 1920 to 2320 and a width of 300, the middle is 2120 and the corner 2120 - 150 = 1970.
std::pair<double, double> dragTryOrigin(const RectValue& available, double width, double height) {
    const double midX = (available.minX() + available.maxX()) / 2;
    const double midY = (available.minY() + available.maxY()) / 2;
    return {midX - width / 2, midY - height / 2};
}

// The missing phone screen is checked first, so it closes the window even after the exercise is
// done. With the phone as display 7, a window on 7 gives nothing, on 3 it gives markDone, and on 3
// once more, now done, nothing again.
DragTryScreenStep dragTryScreenStep(bool phoneScreenPresent, bool windowOpen,
                                    std::optional<std::uint32_t> windowDisplayID,
                                    std::uint32_t phoneDisplayID, bool done) {
    if (!phoneScreenPresent) return DragTryScreenStep::close;
    if (!windowOpen || windowDisplayID == phoneDisplayID || done) return DragTryScreenStep::nothing;
    return DragTryScreenStep::markDone;
}

DragTryController::DragTryController(ScreenDirectory& screens,
                                     std::shared_ptr<platform::MainQueue> main,
                                     std::weak_ptr<MacAppModel> model, MakeWindow makeWindow)
    : screens_(screens),
      main_(std::move(main)),
      model_(std::move(model)),
      makeWindow_(std::move(makeWindow)) {}

// The observer and the delayed refit both hold a bare `this`; close() withdraws them before the
// controller goes. The screen directory is taken by reference and is still needed here.
DragTryController::~DragTryController() {
    close();
}

// Does nothing if a window is already open, if the display is not found or if no window could be
// made. The members are set only after these checks, so a failed open leaves the controller as it
// was.
void DragTryController::open(std::uint32_t displayID, PhoneSide side) {
    if (window_) return;
    const auto screen = screenForDisplayID(screens_, displayID);
    if (!screen) return;
    auto state = std::make_shared<DragTryState>();
    auto window = makeWindow_(state, side, [this] { close(); });
    if (!window) return;
    const auto [w, h] = window->fittingSize();
    const auto [x, y] = dragTryOrigin(screen->available, w, h);
    // All three are in place before showAt, so a windowScreenChanged that arrives during the
    // showing finds a complete state.
    window_ = std::move(window);
    state_ = std::move(state);
    displayID_ = displayID;
    window_->showAt(x, y);
    // The phone's screen may go without the window moving; the same handling closes it then.
    observer_ = screens_.observe([this] { windowScreenChanged(); });
}

void DragTryController::close() {
    if (observer_) screens_.removeObserver(*observer_);
    observer_.reset();
    // A refit armed for this window must never reach the next one.
    refit_.cancel();
    // Moved out first: the window's own close action may bring us back here.
    auto window = std::move(window_);
    displayID_.reset();
    state_.reset();
    // The window goes last. With displayID_ already empty, a windowScreenChanged set off by its
    // going returns at its first line. A second close() finds nothing left to do.
    window.reset();
}

// Handles both a moved window and a changed set of screens by looking everything up afresh, so
// calls that change nothing are harmless.
void DragTryController::windowScreenChanged() {
    if (!displayID_) return;
    const std::uint32_t phone = *displayID_;
    const bool phonePresent = screenForDisplayID(screens_, phone).has_value();
    std::optional<std::uint32_t> current;
    if (window_)
        if (const auto screen = screenOfFrame(screens_, window_->frame()))
            current = screen->displayID;
    switch (dragTryScreenStep(phonePresent, window_ != nullptr, current, phone,
                              state_ && state_->done())) {
        case DragTryScreenStep::close:
            close();
            return;
        case DragTryScreenStep::nothing:
            return;
        case DragTryScreenStep::markDone:
            break;
    }
    // state_ is set here: this step requires an open window, and open() and close() set and clear
    // the two together.
    state_->markDone();
    if (const auto model = model_.lock())
        if (const auto& logger = model->logger()) logger->log("drag_try_done");
    refit_.cancel();
    // The fit waits until the observers of markDone have had their turn. close() cancels it, and
    // the check covers a run that finds no window.
    refit_ = main_->postAfter(refitDelayNs, [this] {
        if (window_) window_->fitContent();
    });
}

namespace dragTryTexts {
std::string title() {
    return localized({"ここは iPhone に映っている画面です"});
}
std::string dragBack() {
    return localized(
        {"このウインドウを、|Mac の画面へ|ドラッグして|戻してみてください。|ほかのウインドウも、|"
         "同じように|こちらへ|移せます。"});
}
std::string fillScreen() {
    return localized(
        {"大きな|ウインドウは、|移したあとに|ウインドウマネージャーの|「最大化」で、|"
         "この画面いっぱいに|合わせられます。"});
}
std::string doneTitle() {
    return localized({"できました"});
}
std::string touchLater() {
    return localized(
        {"iPhone の|Duvela が|タッチ入力に|対応すると、|iPhone に|映した|ウインドウを|指で|"
         "操作できます。"});
}
std::string textSizeTitle() {
    return localized({"iPhone の文字の大きさ"});
}
std::string placementTitle() {
    return localized({"iPhone を置く側"});
}
std::string laterNote() {
    return localized({"あとから、|トレイの|Duvela の|「iPhone の画面」でも|変えられます。"});
}
std::string close() {
    return localized({"閉じる"});
}
}  // namespace dragTryTexts

FirstSetupChoicesModel FirstSetupChoicesModel::of(const MacAppModel& model) {
    FirstSetupChoicesModel choices;
    const auto& state = model.state();
    // The native size is offered only when the receiver can read it; the other sizes are always in
    // the list.
    for (const auto size : allTextSizePreferences)
        if (size != TextSizePreference::native || state.live.receiverReadsNative)
            choices.textSizes.push_back(size);
    // One generic lambda serves both calls, although their options are of different types; it
    // gives no extra text for any option.
    const auto none = [](auto) { return std::optional<std::string>(); };
    choices.textSizeTiles = panes::optionTiles(
        choices.textSizes, state.textSize, dragTryTexts::textSizeTitle(),
        [](TextSizePreference s) { return duvela::textSizeTitle(s); }, none);
    choices.placements = {MacAppModel::PlacementChoice::automatic,
                          MacAppModel::PlacementChoice::left, MacAppModel::PlacementChoice::right};
    choices.placementTiles = panes::optionTiles(
        choices.placements, model.placementChoice(), dragTryTexts::placementTitle(),
        [](MacAppModel::PlacementChoice c) { return placementChoiceTitle(panes::themeChoice(c)); },
        none);
    return choices;
}

// The model is changed first, then the size passed in is logged under its settings name; it is not
// read back from the model.
void chooseTextSize(MacAppModel& model, TextSizePreference size) {
    model.setTextSize(size);
    logChoice(model, "text_size", ModelSettings::name(size));
}

void choosePlacement(MacAppModel& model, MacAppModel::PlacementChoice choice) {
    model.setPlacement(choice);
    // The choice is logged in the form the display settings use, the same conversion that gives
    // the tiles their titles.
    logChoice(model, "placement", rawValue(panes::themeChoice(choice)));
}

}  // namespace duvela::windows
