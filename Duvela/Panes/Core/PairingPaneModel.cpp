/*
 * Works out what the pairing pane shows, and closes that pane by itself some time after a phone
 * has connected. The pane model is a plain read of state and facts, while `PairingAutoClose`
 * listens to the model for as long as it lives and reacts only when the pairing watch changes.
 */
#include "Duvela/Panes/Core/PairingPaneModel.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela::panes {

PairingPaneModel PairingPaneModel::of(const MacAppModel& model, const PairingFacts& facts) {
    const auto& state = model.state();
    PairingPaneModel pane;
    pane.stepOne = localized({"iPhone の|Duvela で|「QR を読み取る」を|押します。"});
    pane.stepTwo = facts.wiredOnly ? localized({"この QR を|写します|（同じ|ネットワークで）。"})
                                   : localized({"この QR を|写します|（同じ Wi-Fi で）。"});
    pane.macName = localized({"「"}) + state.computerName + localized({"」"});
    pane.qrAccessibilityLabel =
        localized({"「"}) + state.computerName + localized({"」を登録する QR コード"});
    pane.showsLargeButton = state.accepting;
    pane.turnOnEnabled = !state.acceptGate.shuttingDown;
    // The first match wins, so the order is the rule: accepting that is off hides a missing
    // address, and a pairing under way outranks an expired code. A pending start counts as
    // accepting.
    if (!state.accepting && !state.acceptStartPending)
        pane.state = PairingQRState::acceptingOff;
    else if (state.addresses.empty() && !model.isDemo())
        pane.state = PairingQRState::noAddress;
    else if (state.pairingWatch)
        pane.state = PairingQRState::progress;
    else if (state.pairingScreens.expired)
        pane.state = PairingQRState::expired;
    else if (facts.qrShown && facts.hasImage)
        pane.state = PairingQRState::qrShown;
    else if (facts.hasURL)
        pane.state = PairingQRState::qrHidden;
    else if (state.pairingUnavailable)
        pane.state = PairingQRState::unavailable;
    else
        pane.state = PairingQRState::preparing;
    return pane;
}

// The watch present at construction counts as seen, so a connection made earlier does not close
// the pane.
PairingAutoClose::PairingAutoClose(std::shared_ptr<MacAppModel> model, std::function<void()> closed)
    : model_(std::move(model)),
      last_(model_->state().pairingWatch),
      closed_(std::make_shared<std::function<void()>>(std::move(closed))) {
    subscription_ = model_->subscribe([this] { watchChanged(); });
}

PairingAutoClose::~PairingAutoClose() {
    timer_.cancel();
    if (subscription_) model_->unsubscribe(*subscription_);
}

void PairingAutoClose::watchChanged() {
    const auto watch = model_->state().pairingWatch;
    // Other changes of the model arrive here too and must not restart the delay.
    if (watch == last_) return;
    last_ = watch;
    if (!watch || watch->progress.kind != PairingProgress::Kind::connected || model_->isDemo())
        return;
    timer_.cancel();
    // Weak pointers keep the waiting timer from prolonging the model's life.
    std::weak_ptr<MacAppModel> weak = model_;
    std::weak_ptr<std::function<void()>> closed = closed_;
    timer_ = model_->mainQueue()->postAfter(1'000'000'000, [weak, closed, held = watch] {
        auto model = weak.lock();
        if (!model) return;
        // The connection may have ended during the delay; the pane then stays open.
        if (!PairingWatch::isStillConnected(held, model->state().pairingWatch)) return;
        if (model->state().showPairing) model->set(&ModelState::showPairing, false);
        // Runs even if the pane was already closed by hand.
        if (auto then = closed.lock(); then && *then) (*then)();
    });
}

}  // namespace duvela::panes
